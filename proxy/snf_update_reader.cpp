#include "proxy/snf_update_reader.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <string>
#include <string_view>

#include "io/detail/decimal.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_error.h"
#include "kern/exception.h"

namespace srv_side {

namespace {

// Room for a list of usual length before the first line is read.
constexpr std::size_t expected_files = 128;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The next run of non-blank characters of rest after leading white space; rest keeps what follows it.
std::string_view next_word(std::string_view& rest) {
  std::size_t begin = 0;
  while (begin < rest.size() && is_space(rest[begin])) ++begin;
  std::size_t end = begin;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  const std::string_view word = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return word;
}

// Reading stops at the first field that cannot be read; the fields after it stay empty.
cache::file_info_t read_file_line(std::string_view line) {
  cache::file_info_t file;
  const std::string_view size = next_word(line);
  if (!io::proto::parse_decimal_u64(io::proto::params_range(size.data(), size.data() + size.size()), file.size)) {
    file.size = 0;
    return file;
  }
  const std::string_view md5 = next_word(line);
  if (md5.empty()) return file;
  file.md5.assign(md5.begin(), md5.end());
  const std::string_view name = trimmed(line);
  file.name.assign(name.begin(), name.end());
  return file;
}

}  // namespace

snf_update_body_t read_snf_update_body(std::vector<char>& body) {
  if (!body.empty() && body.back() == '\n') body.pop_back();
  const std::string_view text(body.data(), body.size());
  std::size_t at = 0;
  bool more = true;
  // Every line feed separates: two in a row give an empty line; past the end there is no line, not even an empty one.
  const auto next_line = [&]() {
    if (!more) return std::string_view();
    const std::size_t feed = text.find('\n', at);
    const std::string_view line = text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    more = feed != std::string_view::npos;
    at = more ? feed + 1 : text.size();
    return line;
  };
  snf_update_body_t announced;
  announced.revision = io::detail::parse_decimal<std::uint64_t>(next_line());
  announced.list_number = boost::lexical_cast<std::int32_t>(next_line());
  announced.files.reserve(expected_files);
  while (more) {
    if (announced.files.size() == max_listed_files)
      THROW_D_EXCEPTION(io::proto::text_protocol_error, "SNF_UPDATE lists more than %zu files", max_listed_files);
    announced.files.push_back(read_file_line(next_line()));
  }
  return announced;
}

}  // namespace srv_side
