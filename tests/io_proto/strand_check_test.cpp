// A method that must run on its link's strand fails at once when called from another thread, in the builds that
// check it, instead of racing the strand's handlers.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/pool.h"
#include "io/proto/transformation_layer.h"
#include "io/request_queue.h"
#include "io/strand.h"
#include "io/transport_layer.h"
#include "support/run_on.h"

namespace {

struct off_strand_call : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// For the scope a failed check throws where the call was made, before the call touches anything, instead of ending
// the process.
class off_strand_throws {
 public:
  off_strand_throws() : previous_(io::off_strand_failure().exchange(&fail)) {}
  ~off_strand_throws() { io::off_strand_failure().store(previous_); }
  off_strand_throws(const off_strand_throws&) = delete;
  off_strand_throws& operator=(const off_strand_throws&) = delete;

 private:
  static void fail(const char* where) { throw off_strand_call(where); }
  const io::off_strand_hook previous_;
};

TEST(strand_check, a_strand_only_call_from_another_thread_fails_at_once_and_passes_on_the_strand) {
#if !VELMOD_STRAND_CHECKS
  GTEST_SKIP() << "this build does not check strands";
#endif
  io::pool pool(1, "thr");
  const auto layer = io::transformation_layer::create(pool.io_service(), io::transformation_layer_options());
  // The link's own events, which only its transport raises, on the strand.
  const std::vector<std::pair<const char*, std::function<void()>>> calls{
      {"data arrived",
       [&] {
         io::request_queue chunk;
         layer->on_data_arrived(chunk);
       }},
      {"input ended", [&] { layer->on_input_ended(); }},
      {"write progress", [&] { layer->on_write_progress(); }},
      // Calls from the layer above and the pair, which are on the strand by design: caught, never rerouted.
      {"send", [&] { layer->send(io::request_queue()); }},
      {"pause reading", [&] { layer->pause_reading(io::transformation_layer::other_link_backlog); }},
      {"transport send", [&] { layer->transport()->send(io::request_queue(), io::transport_layer::send_done_type()); }},
  };
  const off_strand_throws throws;
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "the call went through off its strand";
    } catch (const off_strand_call& caught) {
      EXPECT_NE(std::string::npos, std::string(caught.what()).find("layer.cpp")) << caught.what();
    }
    EXPECT_NO_THROW(test_support::run_on(layer->strand(), call));
  }
}

}  // namespace
