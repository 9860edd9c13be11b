// The output mark bounds what queued output holds in memory, not only its wire bytes: commands of any size queued
// behind a peer that reads nothing cross the mark while the heap they hold is still within it.

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "io/detail/weak_binder.h"
#include "io/proto/cmd_builder.h"
#include "io/proto/output_batcher.h"

namespace {

using io::output_batcher;
using io::request_queue;

// Heap in use, mapped blocks included; 0 where a sanitizer's allocator keeps the figures to itself.
std::uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whoever a relayed command's completion reports to, as a side layer that restarts its keep-alive.
struct completion_target {
  void done(bool) {}
};

// A relayed command as the side layers build it and the text layer numbers it: a sequence number, the header, and
// the body with its line end when it has one; the completion a weak binder.
request_queue relayed(std::size_t payload, bool with_completion, const boost::shared_ptr<completion_target>& target) {
  request_queue::callback_type done;
  if (with_completion)
    done = io::detail::make_weak_binder(&completion_target::done, boost::weak_ptr<completion_target>(target));
  const bool has_body = payload > 64;
  io::proto::cmd_builder_t builder("EVENT", has_body, done);
  if (has_body) {
    builder.body(request_queue::from_vector(std::vector<char>(payload, 'b'), request_queue::callback_type()));
  } else {
    const std::string params(payload, 'p');
    builder.raw_params(params.data(), params.size());
  }
  request_queue command = builder.finish();
  command.prepend(request_queue::from_cloned_data("4711 ", request_queue::callback_type()));
  return command;
}

// A peer that reads nothing: the first write never completes.
struct stuck_owner : output_batcher::owner_iface {
  std::vector<request_queue> in_flight;
  bool over = false;

  void write_batch(request_queue&& batch, std::uint64_t) override { in_flight.push_back(std::move(batch)); }
  void on_filter_joined(const output_batcher::filter_ptr&) override {}
  void on_backlog(bool is_over) override { over = is_over; }
};

TEST(output_mark, commands_of_any_size_behind_a_peer_that_reads_nothing_cross_the_mark_within_its_memory) {
  constexpr std::uint64_t mark = 2 * 1024 * 1024;
  const auto target = boost::make_shared<completion_target>();
  struct case_t {
    std::size_t payload;
    bool with_completion;
  };
  const case_t cases[] = {{1, false},   {1, true},         {30, true},          {200, false},
                          {4096, true}, {64 * 1024, true}, {1024 * 1024, false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE("payload " + std::to_string(c.payload) + (c.with_completion ? ", completion" : ""));
    stuck_owner owner;
    output_batcher::limits limits;
    limits.high_water_mark = mark;
    output_batcher batcher(limits, owner);
    batcher.send(relayed(c.payload, c.with_completion, target));
    ASSERT_EQ(1u, owner.in_flight.size());

    const std::uint64_t heap_before = heap_in_use();
    std::uint64_t wire = 0;
    std::uint64_t commands = 1;
    std::uint64_t last_cost = 0;
    while (!owner.over && commands <= mark) {
      request_queue command = relayed(c.payload, c.with_completion, target);
      wire = command.size();
      last_cost = output_batcher::cost_of(command);
      batcher.send(std::move(command));
      ++commands;
    }
    const std::uint64_t heap_grown = heap_in_use() - heap_before;
    ASSERT_TRUE(owner.over);
    EXPECT_EQ(1u, owner.in_flight.size()) << "a second write went out while the first is stuck";

    // Every queued command holds at least two request objects beside its bytes; counted by wire bytes alone, tiny
    // commands would pile up by the hundred thousand.
    const std::uint64_t least_per_command = wire + 2 * sizeof(io::request_from_cloned_data);
    EXPECT_LE(commands, mark / least_per_command + 1);
    // The mark is crossed by the last command, not earlier.
    EXPECT_GE(batcher.backlog(), mark);
    EXPECT_LT(batcher.backlog() - last_cost, mark);
    // What the queue really holds is within what the mark counts (only where the allocator tells).
    if (heap_before != 0) {
      EXPECT_LE(heap_grown, batcher.backlog()) << "counted less than the queue holds";
    }
  }
}

}  // namespace
