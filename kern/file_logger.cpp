#include "kern/file_logger.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "kern/fault_stack.h"
#include "kern/last_error.h"
#include "kern/trace_frame.h"
#include "kern/version.h"

namespace {

// Holds a lock in its shared mode for the guard's lifetime.
class slocker_t {
 public:
  explicit slocker_t(if_lock_t& lock) : lock_(lock) { lock_.slock(); }
  ~slocker_t() { lock_.unlock(); }
  slocker_t(const slocker_t&) = delete;
  slocker_t& operator=(const slocker_t&) = delete;

 private:
  if_lock_t& lock_;
};

// A rotated log is read back by people: only the numbers that cannot be what they wrote are refused.
bool read_rotation_number(const char*& text, unsigned long long& value) {
  const char* first = text;
  while (std::isspace(static_cast<unsigned char>(*first))) ++first;
  // strtoull would wrap a negative count into billions of files to shift at every rotation.
  if (*first == '-') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  if (errno == ERANGE) return false;
  text = end;
  return true;
}

int64_t size_unit(const char* text) {
  if (*text == '\0' || strcasecmp(text, "m") == 0) return int64_t{1} << 20;
  if (strcasecmp(text, "k") == 0) return int64_t{1} << 10;
  if (strcasecmp(text, "g") == 0) return int64_t{1} << 30;
  return 0;
}

}  // namespace

std::string rotated_name(const std::string& path, unsigned number, bool compressed) {
  std::string number_text = "." + u32_to_string(number);
  std::string result = path;
  size_t insert_at = path.size();
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\' || c == ':') break;
    if (c == '.') {
      if (i != 0) insert_at = i;
      break;
    }
  }
  result.insert(insert_at, number_text);
  if (compressed) result += ".dz";
  return result;
}

file_logger_t::file_logger_t() {
  set_fd(-1);
}

file_logger_t::~file_logger_t() {
  // The compression thread holds the rotation lock until it no longer touches this object.
  xlocker_t no_compression(rotation_lock);
  xlocker_t swap(descriptor_lock);
  close_file();
}

bool file_logger_t::configure(const char* name, const char* rotation) {
  TRACE_FRAME();
  const std::string text = rotation ? rotation : "";
  bool refused = false;
  bool opened = false;
  std::string open_failure;
  {
    xlocker_t swap(descriptor_lock);
    close_file();
    file_name = name ? name : "";
    limit_text = text;
    refused = !read_rotation(text);
    if (!refused) {
      opened = open(false, nullptr);
      if (!opened) open_failure = get_last_error();
    }
  }
  // Logged with the descriptor lock released: this logger may be the global one.
  if (refused) {
    LOG_ERROR("Invalid logs rotation \"%s\"", text.c_str());
    return false;
  }
  if (!opened) LOG_ERROR("Cannot open logfile \"%s\" because of %s", file_name.c_str(), open_failure.c_str());
  return opened;
}

bool file_logger_t::read_rotation(const std::string& text) {
  if (text.empty() || strcasecmp(text.c_str(), "NONE") == 0) {
    size_limit = -1;
    return true;
  }
  // What was read before a refusal stays set; only the size limit keeps its old value.
  const char* cursor = text.c_str();
  unsigned long long count = 0;
  if (!read_rotation_number(cursor, count) || count > std::numeric_limits<uint32_t>::max()) return false;
  if (*cursor == 'p' || *cursor == 'z') compress_rotated = *cursor++ == 'z';
  if (*cursor++ != ',') return false;
  file_count = count ? static_cast<uint32_t>(count) : 10;
  const char* size_text = cursor;
  unsigned long long size = 0;
  if (!read_rotation_number(cursor, size)) return false;
  int64_t unit = size_unit(cursor);
  if (unit == 0) return false;
  if (size == 0) size = 10;
  if (size > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max() / unit)) return false;
  limit_text = size_text;
  size_limit = static_cast<int64_t>(size) * unit;
  return true;
}

bool file_logger_t::open(bool reopen, std::string* messages) {
  // An existing log keeps its lines: only a rotation empties the file it opens.
  return open_file(reopen, false, messages);
}

bool file_logger_t::open_file(bool reopen, bool truncate, std::string* messages) {
  timestamp_t now = timestamp_t::now();
  if (reopen && next_open_time > now) return false;
  next_open_time = now + timegap_t(1, 1);
  // Append mode puts every line at the end whatever the other writers did with the offset.
  int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int opened = ::open(file_name.c_str(), flags, 0640);
  if (opened != -1) {
    set_fd(opened);
    return true;
  }
  if (reopen && messages) {
    std::string reason = get_last_error();
    std::string line;
    format_log_line(line, log_level::info, "[Logger] Cannot open logfile \"%s\" because of %s", file_name.c_str(),
                    reason.c_str());
    *messages += line;
  }
  return false;
}

void file_logger_t::close_file() {
  if (fd == -1) return;
  {
    xlocker_t repeats(repeat_lock);
    flush_repeats();
  }
  ::close(fd);
  set_fd(-1);
}

void file_logger_t::format_line(int message_level, std::string& out, const char* fmt, va_list args) {
  // A pending repeat line is written from here, on the descriptor a rotation may be replacing.
  slocker_t shared(descriptor_lock);
  fd_logger_t::format_line(message_level, out, fmt, args);
}

bool file_logger_t::over_size_limit() const {
  if (fd == -1 || size_limit == -1) return false;
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  return status.st_size >= size_limit;
}

namespace {
enum class write_outcome_t { done, open_due, rotation_due };
}

void file_logger_t::write(const char* line) {
  // Callers log on their error paths and go on reading errno.
  error_state_t caller_errors = error_state_t::capture();
  size_t length = std::strlen(line);
  auto try_write = [&](bool test_size) {
    slocker_t shared(descriptor_lock);
    if (fd == -1) return next_open_time <= timestamp_t::now() ? write_outcome_t::open_due : write_outcome_t::done;
    if (test_size && over_size_limit()) return write_outcome_t::rotation_due;
    write_log_text(fd, line, length);
    return write_outcome_t::done;
  };
  write_outcome_t outcome = try_write(true);
  if (outcome == write_outcome_t::open_due) {
    {
      xlocker_t swap(descriptor_lock);
      if (fd == -1) open(true, nullptr);
    }
    outcome = try_write(true);
  }
  if (outcome == write_outcome_t::rotation_due) {
    rotate();
    try_write(false);
  }
  caller_errors.restore();
}

void file_logger_t::rotate() {
  // Waits here while another rotation or the compression it started runs.
  auto guard = std::make_shared<xlocker_t>(rotation_lock);
  bool compression_due = false;
  {
    xlocker_t swap(descriptor_lock);
    if (!over_size_limit()) return;  // another thread rotated meanwhile
    report(nullptr, "[Logger] Logfile has grown over \"%s\" limit, rotating...", limit_text.c_str());
    shift_rotated_files();
    close_file();
    next_open_time = timestamp_t();
    std::string messages;
    if (file_count > 1)
      compression_due = rename_file(file_name, rotated_name(file_name, 1, false), &messages) && compress_rotated;
    if (open_file(true, true, &messages)) {
      std::string line;
      format_log_line(line, log_level::info, "[Logger] New logfile has been created by software version %s",
                      software_version());
      messages += line;
    }
    if (fd != -1) write_log_text(fd, messages.data(), messages.size());
  }
  if (compression_due) start_compression(std::move(guard));
}

void file_logger_t::shift_rotated_files() {
  if (file_count <= 2) return;
  for (uint32_t n = file_count - 2; n >= 1; --n) {
    std::string from = rotated_name(file_name, n, compress_rotated);
    if (::access(from.c_str(), F_OK) == 0) rename_file(from, rotated_name(file_name, n + 1, compress_rotated), nullptr);
  }
}

bool file_logger_t::rename_file(const std::string& from, const std::string& to, std::string* messages) {
  if (::access(to.c_str(), F_OK) == 0 && ::unlink(to.c_str()) != 0)
    report(messages, "[Logger] Unable to remove \"%s\" because of %s", to.c_str(), get_last_error().c_str());
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  report(messages, "[Logger] Unable to rename \"%s\" to \"%s\" because of %s", from.c_str(), to.c_str(),
         get_last_error().c_str());
  return false;
}

void file_logger_t::start_compression(guard_ptr guard) {
  std::string source = rotated_name(file_name, 1, false);
  std::string target = rotated_name(file_name, 1, true);
  try {
    std::thread([this, guard, source, target]() mutable {
      fault_stack_t fault_stack;
      compress(std::move(guard), source, target);
    }).detach();
  } catch (const std::system_error& failure) {
    slocker_t shared(descriptor_lock);
    report(nullptr, "[Logger] Cannot compress file \"%s\" because of %s", source.c_str(), failure.what());
  }
}

void file_logger_t::format_log_line(std::string& out, int message_level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  out.clear();
  if_logger_t* global = g_logger;
  // The caller already holds the descriptor lock that this logger's own format_line would take again.
  if (global == this)
    fd_logger_t::format_line(message_level, out, fmt, args);
  else if (global)
    global->format_line(message_level, out, fmt, args);
  else
    if_logger_t::format_line(message_level, out, fmt, args);
  va_end(args);
  // An empty result is a repeat the global logger folded away.
  if (!out.empty() && out.back() != '\n') out += '\n';
}

void file_logger_t::report(std::string* messages, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vreport(messages, fmt, args);
  va_end(args);
}

void file_logger_t::vreport(std::string* messages, const char* fmt, va_list args) {
  std::string message;
  vformat_into(message, fmt, args);
  std::string line;
  format_log_line(line, log_level::info, "%s", message.c_str());
  if (messages)
    *messages += line;
  else
    write_log_text(fd, line.data(), line.size());
}

void file_logger_t::report_from_worker(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  {
    slocker_t shared(descriptor_lock);
    vreport(nullptr, fmt, args);
  }
  va_end(args);
}
