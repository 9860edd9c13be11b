/*
 * Checks names that come from the network before they become paths below the repository root, and
 * turns a file's name and MD5 text into the single leaf it is stored under and back. Each check
 * returns an empty string on acceptance or the reason for refusal. check_file_info runs the name,
 * MD5 and length checks in that order. decode_stored_name runs the same checks on what it reads
 * back, so the leaves it accepts are ones stored_name can produce.
 */
#include "proxy/cache_names.h"

#include <climits>

namespace cache {

namespace {

constexpr std::size_t md5_text_length = 32;
// The download of a file is written under its stored name followed by one more "~".
constexpr std::size_t longest_stored_name = NAME_MAX - 1;
// A tilde of a name is stored as these two bytes, since a bare "~" separates the parts of a leaf. Names never hold
// a backslash, so every one in a leaf starts this escape.
constexpr char escape_mark = '\\';
constexpr char escaped_tilde = '-';

// "." and ".." would resolve to the parent directories. A backslash is refused so that every
// backslash in a leaf can only start the tilde escape.
std::string check_component(const std::string& component) {
  if (component.empty()) return "empty name component";
  if (component == "." || component == "..") return "name component \"" + component + "\"";
  for (char c : component) {
    if (c == '\0') return "NUL byte in name";
    if (c == '\\') return "backslash in name";
    if (c == '/') return "slash in name";
  }
  return std::string();
}

}  // namespace

std::string check_list_name(const std::string& name) {
  return check_component(name);
}

std::string check_file_name(const std::string& name) {
  if (!name.empty() && name.front() == '/') return "absolute name";
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    // Splitting at each "/" makes "", "a//b" and "a/" each yield an empty component, which is
    // refused.
    const std::string why = check_component(name.substr(start, slash == std::string::npos ? slash : slash - start));
    if (!why.empty()) return why;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return std::string();
}

std::string check_md5_text(const std::string& md5) {
  if (md5.size() != md5_text_length) return "MD5 text of wrong length";
  for (char c : md5)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "MD5 text not lower-case hexadecimal";
  return std::string();
}

std::string check_file_info(const file_info_t& info) {
  std::string why = check_file_name(info.name);
  if (why.empty()) why = check_md5_text(info.md5);
  // This runs only after both checks pass, because the length depends on them. A name of n bytes
  // with k tildes and no "/" stores as n + k + 34 bytes; with a "/" it stores as n + k + 33.
  if (why.empty() && stored_name(info).size() > longest_stored_name) why = "name too long";
  return why;
}

std::string stored_name(const file_info_t& info) {
  std::string leaf;
  // The leading "~" marks a name with a single component: "x" stores as "~x~M", while "a/b" stores
  // as "a~b~M".
  if (info.name.find('/') == std::string::npos) leaf = "~";
  for (char c : info.name) {
    if (c == '/')
      leaf += '~';
    else if (c == '~')
      leaf += {escape_mark, escaped_tilde};
    else
      leaf += c;
  }
  leaf += '~';
  leaf += info.md5;
  return leaf;
}

bool decode_stored_name(const std::string& leaf, std::string& name, std::string& md5) {
  const std::size_t last = leaf.rfind('~');
  // When the only "~" is at position 0, no separator before the MD5 text remains.
  if (last == std::string::npos || last == 0) return false;
  const bool one_component = leaf.front() == '~';
  const std::string body = one_component ? leaf.substr(1, last - 1) : leaf.substr(0, last);
  // A leaf that starts with "~" must have no further "~" in its body, and one that does not must
  // have at least one. "~a~b~M" and "ab~M" are both refused because stored_name never writes them.
  if (one_component == (body.find('~') != std::string::npos)) return false;
  std::string decoded;
  decoded.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '~') {
      decoded += '/';
    } else if (body[i] == '/') {
      // A leaf never holds one; the name read back would not store as this leaf.
      return false;
    } else if (body[i] != escape_mark) {
      decoded += body[i];
    } else if (i + 1 < body.size() && body[i + 1] == escaped_tilde) {
      decoded += '~';
      ++i;
    } else {
      return false;
    }
  }
  const std::string text = leaf.substr(last + 1);
  // Checking again refuses leaves that decode to names such as "a/../b" or to a malformed MD5.
  if (!check_file_name(decoded).empty() || !check_md5_text(text).empty()) return false;
  name = decoded;
  md5 = text;
  return true;
}

bool parse_revision(const std::string& text, std::uint64_t& revision) {
  // Refusing leading zeros gives each number exactly one directory name: "0" is accepted, "007" is
  // not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This catches overflow before it happens. With value 1844674407370955161, digit 5 passes and
    // yields UINT64_MAX, while digit 6 fails, since (UINT64_MAX - 6) / 10 is 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  revision = value;
  return true;
}

}  // namespace cache
