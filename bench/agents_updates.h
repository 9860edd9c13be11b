#pragma once

#include "bench/support.h"

namespace bench::agents {

// Cached delivery: one agent makes the proxy download the list from the fake server, then for each round of agents
// (1, 10, 100) all hear the list, ask for every file at the same moment, and the time until the last has the whole
// body (checked byte for byte) is printed as
//   "deliver agents=<n> bytes=<n> seconds=<s> downloads=<n> failures=<n>"; downloads counts the fake server's.
//   bench_agents deliver [--rounds 1,10,100] [--files 20] [--file-bytes 5000000] [--threads 4]
int run_deliver(const options& options);

// A crowd: agents hear one list that the proxy does not hold and ask for it at the same moment; then they ask again,
// when it is held. Prints "crowd agents=<n> downloads=<n> seconds=<s> cached_seconds=<s> failures=<n>".
//   bench_agents crowd [--agents 1000] [--files 4] [--file-bytes 262144] [--threads 4]
int run_crowd(const options& options);

// Rounds of whole compressed sessions, all at once: negotiation, the list announced and fetched, "GETCONFIG" and
// its "CONFIG", a few commands each way; once every session of the round is that far, the agents close. After each
// round it prints
//   "round <k> sessions=<n> finished=<n> failures=<n> seconds=<s> downloads=<n>"
// and waits for a line on standard input before the next one (the caller looks at the proxy meanwhile).
//   bench_agents soak [--agents 1000] [--rounds 2] [--files 4] [--file-bytes 65536] [--threads 4]
int run_soak(const options& options);

// The files of the deliver list, for an HTTP server to serve: <dir>/<list>/<file>. Prints "files list=<name>".
//   bench_agents files --dir <dir> [--files 20] [--file-bytes 5000000]
int run_files(const options& options);

}  // namespace bench::agents
