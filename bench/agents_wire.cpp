/*
 * Implements the text protocol's framing and its zlib links. command_parser is a state machine fed
 * arbitrary chunks of one link direction: it gathers a header line, checks its sequence number
 * against a running counter, streams any body to the events and demands "\r\n" after it before
 * reporting the end. append_command writes the same framing the parser reads. deflater and
 * inflater each wrap one long-lived zlib stream, so an instance serves a single direction and its
 * calls must follow the byte order of that link.
 */
#include "bench/agents_wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace bench::agents {

namespace {

// The proxy refuses longer headers itself; a longer line here means the framing is lost.
constexpr std::size_t max_header_size = 64 * 1024;
// Deflated and inflated bytes go through areas of this size.
constexpr std::size_t zlib_area_size = 32 * 1024;

// Skips leading blanks and returns the word up to the next blank, leaving rest at that blank: "  7
// GET x" gives "7" and leaves " GET x". It returns empty once only blanks remain.
std::string_view next_word(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // find gives npos when no blank follows, so the min makes the last word run to the end.
  const std::size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

}  // namespace

std::size_t command_parser::parse(const char* data, std::size_t size) {
  std::size_t taken = 0;
  while (taken < size) {
    switch (state_) {
      case st_header: {
        const char* begin = data + taken;
        // A header may arrive split over several calls: without a '\n' the remainder is kept in
        // header_, taken reaches size and the loop ends.
        const char* line_end = static_cast<const char*>(std::memchr(begin, '\n', size - taken));
        const char* end = line_end ? line_end + 1 : data + size;
        header_.append(begin, end);
        taken = static_cast<std::size_t>(end - data);
        // The check runs after appending, so header_ can outgrow the limit by up to one chunk
        // before the throw.
        if (header_.size() > max_header_size) throw wire_error("a command header without end");
        if (!line_end) break;
        complete_header();
        // state_ is still st_header only when the command had no body and on_end has already run,
        // so this is where a stop is honoured; a command with a body is stopped after its trailing
        // '\n'.
        if (state_ == st_header && stop_) {
          stop_ = false;
          return taken;
        }
        break;
      }
      case st_body: {
        // body_left_ may exceed the chunk; the min is at most size - taken, so the cast back to
        // size_t loses nothing.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, size - taken));
        events_.on_body(data + taken, piece);
        taken += piece;
        body_left_ -= piece;
        if (body_left_ == 0) state_ = st_body_r;
        break;
      }
      case st_body_r:
        // Each of these states takes one byte, so a "\r\n" split across calls is still checked.
        if (data[taken++] != '\r') throw wire_error("no \\r after a command body");
        state_ = st_body_n;
        break;
      case st_body_n:
        if (data[taken++] != '\n') throw wire_error("no \\n after a command body");
        state_ = st_header;
        events_.on_end(current_);
        // header_ is cleared only here, so the name and params views in current_ stay valid
        // through on_body and on_end.
        header_.clear();
        if (stop_) {
          stop_ = false;
          return taken;
        }
        break;
    }
  }
  return taken;
}

void command_parser::complete_header() {
  // header_ ends in '\n' here; the byte before must be '\r', and both are dropped from rest.
  if (header_.size() < 2 || header_[header_.size() - 2] != '\r') throw wire_error("a command header without \\r");
  std::string_view rest(header_.data(), header_.size() - 2);
  const std::string_view seq = next_word(rest);
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(seq.data(), seq.data() + seq.size(), value);
  if (seq.empty() || parsed.ec != std::errc() || parsed.ptr != seq.data() + seq.size())
    throw wire_error("a command without sequence number: " + header_);
  // Any gap or repeat is a framing fault; expected_ starts at 0, so the first command must be
  // numbered 0.
  if (value != expected_)
    throw wire_error("sequence number " + std::to_string(value) + " where " + std::to_string(expected_) + " was due");
  ++expected_;
  current_ = command_view();
  current_.seq = value;
  current_.name = next_word(rest);
  // The marker is read from a copy: a third word that is neither "N" nor "T<digits>" stays in rest
  // as the first parameter. "5 CONFIG T12 a" gives body_size 12 and params "a"; "5 CONFIG a b"
  // gives params "a b"; a bare "T" is a parameter.
  std::string_view after_marker = rest;
  const std::string_view marker = next_word(after_marker);
  if (marker == "N") {
    rest = after_marker;
  } else if (marker.size() > 1 && marker.front() == 'T' &&
             marker.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    current_.body_size = number_of(marker.substr(1));
    rest = after_marker;
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  current_.params = rest;
  events_.on_header(current_);
  // "T0" leaves body_size at 0, so it ends at once like "N".
  if (current_.body_size != 0) {
    body_left_ = current_.body_size;
    state_ = st_body;
    return;
  }
  events_.on_end(current_);
  header_.clear();
}

void append_command(std::string& out, std::uint32_t seq, std::string_view name, std::string_view params,
                    std::string_view body) {
  // 24 chars hold any 64-bit decimal, at most 20 digits.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, seq).ptr);
  out += ' ';
  out.append(name);
  // An empty body gets neither marker nor trailing "\r\n", which matches the parser's reading of a
  // header without T.
  if (!body.empty()) {
    out += " T";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, body.size()).ptr);
  }
  if (!params.empty()) {
    out += ' ';
    out.append(params);
  }
  out += "\r\n";
  if (body.empty()) return;
  out.append(body);
  out += "\r\n";
}

std::vector<std::string_view> words_of(std::string_view params) {
  std::vector<std::string_view> words;
  // next_word returns empty only when params holds nothing but blanks, so every word is collected.
  for (std::string_view word = next_word(params); !word.empty(); word = next_word(params)) words.push_back(word);
  return words;
}

std::uint64_t number_of(std::string_view text) {
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, a sign, trailing characters and values beyond 64 bits.
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size())
    throw wire_error("\"" + std::string(text) + "\" is no number");
  return value;
}

deflater::deflater() {
  // Zeroed so zalloc, zfree and opaque are null and zlib uses its default allocator.
  std::memset(&stream_, 0, sizeof stream_);
  // A small window and level 1: the fake ends compress as little as they can, the proxy's inflater takes any window.
  if (deflateInit2(&stream_, 1, Z_DEFLATED, 12, 5, Z_DEFAULT_STRATEGY) != Z_OK)
    throw wire_error("zlib refused a deflate stream");
}

deflater::~deflater() {
  deflateEnd(&stream_);
}

void deflater::compress(std::string_view data, std::string& out) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  // Each pass grows out by one area, lets deflate fill it and trims to what was written; a
  // completely filled area may mean more output is pending, so it goes again. Z_BUF_ERROR only
  // means no progress was possible.
  do {
    const std::size_t old = out.size();
    out.resize(old + zlib_area_size);
    stream_.next_out = reinterpret_cast<Bytef*>(&out[old]);
    stream_.avail_out = static_cast<uInt>(zlib_area_size);
    const int code = deflate(&stream_, Z_SYNC_FLUSH);
    out.resize(old + zlib_area_size - stream_.avail_out);
    if (code != Z_OK && code != Z_BUF_ERROR) throw wire_error("deflate failed");
  } while (stream_.avail_out == 0);
}

inflater::inflater() {
  std::memset(&stream_, 0, sizeof stream_);
  if (inflateInit(&stream_) != Z_OK) throw wire_error("zlib refused an inflate stream");
}

inflater::~inflater() {
  inflateEnd(&stream_);
}

void inflater::decompress(const char* data, std::size_t size,
                          const std::function<void(const char*, std::size_t)>& sink) {
  char area[zlib_area_size];
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream_.avail_in = static_cast<uInt>(size);
  for (;;) {
    stream_.next_out = reinterpret_cast<Bytef*>(area);
    stream_.avail_out = sizeof area;
    const int code = inflate(&stream_, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_BUF_ERROR) throw wire_error("the peer's zlib stream is broken");
    const std::size_t produced = sizeof area - stream_.avail_out;
    if (produced != 0) sink(area, produced);
    // A full area may hide more output, so it loops even with no input left; it returns once room
    // remained and the input is used up or nothing could progress. Z_STREAM_END throws like any
    // other code, as the stream is meant to be endless.
    if (stream_.avail_out != 0 && (stream_.avail_in == 0 || code == Z_BUF_ERROR)) return;
  }
}

}  // namespace bench::agents
