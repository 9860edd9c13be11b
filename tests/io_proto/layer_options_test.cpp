/*
 * Checks the defaults of the layered options record, and that one text_protocol_layer_options
 * object, seen through its transformation, discovery, explorer and transport bases, carries the
 * values set on it.
 */
#include <gtest/gtest.h>

#include "io/proto/text_protocol_layer_options.h"

namespace {

TEST(layer_options, a_default_stack_record_runs_without_idle_timer_and_with_the_documented_defaults) {
  const io::proto::text_protocol_layer_options options;
  EXPECT_TRUE(options.idle_timeout.is_pos_infinity());
  EXPECT_EQ(65536u, options.read_buffer_size);
  EXPECT_EQ(3000000, options.timeout.total_microseconds());
  EXPECT_EQ(3u, options.retries);
  EXPECT_TRUE(options.stop_on_first_answer);
  EXPECT_EQ("", options.request);
  EXPECT_EQ(8192u, options.write_chunk_size);
  EXPECT_EQ(boost::posix_time::seconds(60), options.output_stall_time);
  EXPECT_TRUE(options.sequence_numbers);
}

// The reference chain binds only because each record derives from the next. Values set on the full
// record, even a zero chunk size, survive a copy and show through every base.
TEST(layer_options, each_level_sees_its_own_part_of_one_record) {
  io::proto::text_protocol_layer_options options;
  options.request = "velmo";
  options.retries = 5;
  options.write_chunk_size = 0;
  options.read_buffer_size = 100;

  const io::proto::text_protocol_layer_options copy = options;
  const io::transformation_layer_options& transformation = copy;
  const io::discovery_layer_options& discovery = transformation;
  const io::discovery::explorer::settings& explorer = discovery;
  const io::transport_layer_options& transport = discovery;
  EXPECT_EQ(0u, transformation.write_chunk_size);
  EXPECT_EQ("velmo", explorer.request);
  EXPECT_EQ(5u, explorer.retries);
  EXPECT_EQ(100u, transport.read_buffer_size);
  EXPECT_TRUE(transport.idle_timeout.is_pos_infinity());
}

// A bare transport record idles out after 60 seconds, while the full record replaces this with no
// idle timer at all.
TEST(layer_options, a_bare_explorer_record_probes_three_times_three_seconds_apart) {
  const io::discovery::explorer::settings settings;
  EXPECT_EQ(boost::posix_time::seconds(3), settings.timeout);
  EXPECT_EQ(3u, settings.retries);
  EXPECT_TRUE(settings.stop_on_first_answer);
  EXPECT_TRUE(settings.request.empty());
  EXPECT_EQ(8192u, io::transformation_layer_options().write_chunk_size);
  EXPECT_EQ(boost::posix_time::seconds(60), io::transport_layer_options().idle_timeout);
}

}  // namespace
