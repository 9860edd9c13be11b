#pragma once

#include <cstdint>
#include <string>

// What the process runs on, identified once before the program's entry point and only read afterwards.
struct windows_info_t {
  // The encoded system word that other parts test (see the predicates below).
  uint32_t word;
  char display_name[256];
  char architecture[32];
};

extern windows_info_t windows_info;

// The system facts the identification is made of, split out so tests can supply their own.
struct os_facts_t {
  // Contents of os-release; empty when neither copy can be read.
  std::string os_release;
  // uname's system name, release and machine.
  std::string sysname;
  std::string release;
  std::string machine;
};

os_facts_t read_os_facts();

void identify_windows(windows_info_t& info, const os_facts_t& facts);
// Fills info from this machine.
void identify_windows(windows_info_t& info);

// The value of key in os-release text, unquoted and unescaped; empty when absent.
std::string os_release_value(const std::string& os_release, const char* key);

inline bool is_nt_family(uint32_t word) {
  return (word & 0x7F0F0000u) == 0x02030000u;
}
inline bool is_nt_older_than_2000(uint32_t word) {
  return is_nt_family(word) && (word & 0x7F0FFF00u) < 0x02030300u;
}
