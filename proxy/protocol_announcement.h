#pragma once

#include <string>
#include <vector>

class proxy_connection_t;

// A peer's "PROTOCOL" with its parameters decoded: with a version and a filter list (three parameters or more) the
// connection keeps the lower version and only the filters this peer offers too; with fewer nothing changes. A
// version that is no whole decimal number throws before anything changes.
void note_protocol_announcement(proxy_connection_t& connection, const std::vector<std::string>& params);
