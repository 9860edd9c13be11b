/*
 * Identifies the host from os-release text and uname. read_os_facts gathers the raw facts, and
 * identify_windows maps the machine name to architecture bits and text. It then composes the
 * system word and a display name from the PRETTY_NAME or NAME value and the kernel.
 * os_release_value parses lines with the help of trimmed and unquote.
 */
#include "kern/windows_info.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "kern/small_file.h"

// Zero-initialised before any code runs; the base runtime fills it during its start.
windows_info_t windows_info;

namespace {

// Linux reads as a current NT-family system, so every check of the word takes its modern branch.
constexpr uint32_t nt_family_word = 0x02030000u;
constexpr uint32_t current_version_code = 0x0Au;

struct architecture_t {
  const char* machine;
  uint32_t bits;
  const char* text;
};

// Machine names from uname, each with its architecture bits for the word and the text shown.
constexpr architecture_t architectures[] = {
    {"x86_64", 2, "x64"}, {"ia64", 1, "IA64"}, {"i386", 0, "x86"},
    {"i486", 0, "x86"},   {"i586", 0, "x86"},  {"i686", 0, "x86"},
};

// os-release is a few hundred bytes; a larger file is cut, which loses nothing the identification reads.
constexpr size_t os_release_limit = 64 * 1024;

// os-release values follow shell quoting: double quotes with backslash escapes, or single quotes taken literally.
std::string unquote(const std::string& raw) {
  // An unterminated quote runs to the end, and a trailing lone backslash is kept literally. Inside
  // single quotes, 'a\b' keeps its backslash.
  std::string value;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      value += raw[++i];
    } else {
      value += c;
    }
  }
  return value;
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  // A line of only blanks becomes empty.
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string os_release_value(const std::string& os_release, const char* key) {
  const std::string prefix = std::string(key) + "=";
  // The first line whose trimmed text starts with "KEY=" wins, so "#NAME=x" never matches. An
  // empty text or a key with an empty value both give an empty result.
  for (size_t start = 0; start < os_release.size();) {
    size_t end = os_release.find('\n', start);
    if (end == std::string::npos) end = os_release.size();
    std::string line = trimmed(os_release.substr(start, end - start));
    if (line.compare(0, prefix.size(), prefix) == 0) return unquote(line.substr(prefix.size()));
    start = end + 1;
  }
  return std::string();
}

os_facts_t read_os_facts() {
  os_facts_t facts;
  facts.os_release = read_small_file("/etc/os-release", os_release_limit);
  // The /usr/lib copy is read only when /etc gives nothing.
  if (facts.os_release.empty()) facts.os_release = read_small_file("/usr/lib/os-release", os_release_limit);
  utsname names{};
  // If uname fails, the three names stay empty and the defaults below apply.
  if (uname(&names) == 0) {
    facts.sysname = names.sysname;
    facts.release = names.release;
    facts.machine = names.machine;
  }
  return facts;
}

void identify_windows(windows_info_t& info, const os_facts_t& facts) {
  // Clearing first leaves both fixed buffers null-terminated even where snprintf truncates.
  std::memset(&info, 0, sizeof info);
  uint32_t architecture_bits = 0;
  // An unknown machine keeps its own name with bits 0, and an empty one reads as "x86".
  std::string architecture = facts.machine.empty() ? "x86" : facts.machine;
  for (const architecture_t& known : architectures) {
    if (facts.machine == known.machine) {
      architecture_bits = known.bits;
      architecture = known.text;
    }
  }
  // For x86_64, 2 << 20 gives 0x00200000 and 0x0A << 8 gives 0x00000A00, so the word is
  // 0x02230A00.
  info.word = nt_family_word | architecture_bits << 20 | current_version_code << 8;
  std::snprintf(info.architecture, sizeof info.architecture, "%s", architecture.c_str());

  std::string system = os_release_value(facts.os_release, "PRETTY_NAME");
  if (system.empty()) system = os_release_value(facts.os_release, "NAME");
  if (system.empty()) system = facts.sysname.empty() ? "Linux" : facts.sysname;
  std::string kernel = facts.sysname;
  if (!facts.release.empty()) kernel += (kernel.empty() ? "" : " ") + facts.release;
  // For "Ubuntu 22.04 LTS", "x64" and kernel "Linux 6.1", the result is "Ubuntu 22.04 LTS x64
  // (Linux 6.1)"; with no kernel text, the parentheses are left out.
  std::snprintf(info.display_name, sizeof info.display_name, "%s %s%s%s%s", system.c_str(), architecture.c_str(),
                kernel.empty() ? "" : " (", kernel.c_str(), kernel.empty() ? "" : ")");
}

void identify_windows(windows_info_t& info) {
  identify_windows(info, read_os_facts());
}
