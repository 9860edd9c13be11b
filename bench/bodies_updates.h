#pragma once

// The modes of bench_bodies where update traffic meets hostile or heavy agent bodies, an agent that leaves with
// downloads queued on its link, or a server link that never answers its downloads: capped, refused, upload, burst,
// ended and silent; and downloads one after the other on one link: downloads. What each plays and prints is told in
// bodies_main.cpp.

#include "bench/bodies_pairs.h"
#include "bench/support.h"

namespace bench {

int run_capped(const options& options, body_pairs& pairs);
int run_refused(const options& options, body_pairs& pairs);
int run_upload(const options& options, body_pairs& pairs);
int run_burst(const options& options, body_pairs& pairs);
int run_ended(const options& options, body_pairs& pairs);
int run_downloads(const options& options, body_pairs& pairs);
int run_silent(const options& options, body_pairs& pairs);

}  // namespace bench
