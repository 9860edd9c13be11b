#pragma once

// The modes of bench_bodies where honest update requests meet agents that hold requests open before any
// authorisation (request_holders), or answers their agents leave unread, and agents that leave in the middle of such a
// request: slow, preauth, preburst, line, unread, held and departed. What each plays and prints is told in
// bodies_main.cpp.

#include "bench/bodies_pairs.h"
#include "bench/support.h"

namespace bench {

int run_slow(const options& options, body_pairs& pairs);
int run_preauth(const options& options, body_pairs& pairs);
int run_preburst(const options& options, body_pairs& pairs);
int run_line(const options& options, body_pairs& pairs);
int run_unread(const options& options, body_pairs& pairs);
int run_held(const options& options, body_pairs& pairs);
int run_departed(const options& options, body_pairs& pairs);

}  // namespace bench
