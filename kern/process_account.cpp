#include "kern/process_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// The reentrant lookups say ERANGE until the buffer holds the whole entry; none comes near this size.
constexpr size_t lookup_buffer_limit = 1 << 20;

// An id that has no name shows as its number, which names the account as well as anything can.
template <typename Entry, typename Id, typename Lookup>
std::string name_of(Id id, Lookup lookup, char* Entry::*name_field) {
  for (size_t size = 1024; size <= lookup_buffer_limit; size *= 4) {
    std::vector<char> buffer(size);
    Entry entry{};
    Entry* found = nullptr;
    int rc = lookup(id, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    if (rc == 0 && found && found->*name_field && *(found->*name_field)) return found->*name_field;
    break;
  }
  return std::to_string(id);
}

}  // namespace

std::string account_text(uid_t user_id, gid_t group_id) {
  return name_of<passwd>(user_id, getpwuid_r, &passwd::pw_name) + ":" +
         name_of<struct group>(group_id, getgrgid_r, &group::gr_name);
}

std::string process_account_text() {
  return account_text(geteuid(), getegid());
}
