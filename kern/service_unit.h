#pragma once

#include <string>
#include <vector>

// One word of a systemd command line that systemd reads back as exactly that word: "%" is doubled everywhere
// (specifiers), "$" in arguments only (systemd substitutes variables in arguments, never in the program), and a word
// holding blanks, quotes, backslashes or control bytes goes in double quotes with C escapes.
std::string systemd_exec_word(const std::string& word, bool is_program);

// systemd refuses a program path holding quotes, backslashes or control bytes, however it is escaped.
bool systemd_accepts_program(const std::string& program);

// The ExecStart value: the program, then every argument that is not empty.
std::string systemd_exec_line(const std::string& program, const std::vector<std::string>& arguments);

// The whole unit file of the service: restarted on failure after 2 s, at most 3 starts in 120 s, wanted by the
// multi-user target, ready when it says so through the notify socket.
std::string service_unit_text(const std::string& display_name, const std::string& description,
                              const std::string& exec_line);
