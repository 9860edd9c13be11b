#pragma once

#include <sys/types.h>

#include <string>

// The account text of the user and group ids: "user:group"; an id without a name shows as its number.
std::string account_text(uid_t user_id, gid_t group_id);

// The account the process acts as: its effective user and group.
std::string process_account_text();
