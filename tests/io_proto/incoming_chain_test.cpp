#include "io/proto/incoming_chain.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <utility>

#include "io/proto/transformation_layer.h"

namespace {

using io::incoming_chain;
using io::request_queue;

std::string bytes_of(const request_queue& queue) {
  std::string text;
  for (boost::asio::const_buffer b : queue) text.append(static_cast<const char*>(b.data()), b.size());
  return text;
}

request_queue chunk(const std::string& text) {
  return request_queue::from_cloned_data(text.data(), text.size(), request_queue::callback_type());
}

// Marks what it decoded with its tag; with an empty tag it holds everything back, as a decoder short of input does.
class tag_filter : public io::transformation_layer::incoming_filter {
 public:
  explicit tag_filter(std::string tag) : tag_(std::move(tag)) {}
  request_queue process(request_queue&& in, std::size_t) override {
    if (tag_.empty()) return request_queue();
    return chunk(bytes_of(in) + tag_);
  }
  bool holds_input() const override { return false; }
  const char* name() const override { return "tag filter"; }

 private:
  std::string tag_;
};

typedef std::pair<bool, std::string> outcome_t;

// Decodes text as one chunk: whether it went on, and its bytes after. through goes in and comes out as the chain
// takes it; joined_only hands the bytes back to the filters that joined since.
outcome_t decode(incoming_chain& chain, const std::string& text, std::size_t& through, bool joined_only = false) {
  request_queue data = chunk(text);
  const bool went_on = joined_only ? chain.decode_joined(data, through) : chain.decode(data, through);
  return {went_on, bytes_of(data)};
}

TEST(incoming_chain, decodes_from_the_newest_filter_to_the_oldest) {
  incoming_chain chain;
  std::size_t through = 7;
  EXPECT_EQ(outcome_t(true, "a"), decode(chain, "a", through));
  EXPECT_EQ(0u, through);

  chain.add(boost::make_shared<tag_filter>("1"));
  chain.add(boost::make_shared<tag_filter>("2"));
  EXPECT_EQ(outcome_t(true, "a21"), decode(chain, "a", through));
  EXPECT_EQ(2u, through);
}

TEST(incoming_chain, bytes_handed_back_go_through_the_filters_that_joined_only) {
  incoming_chain chain;
  chain.add(boost::make_shared<tag_filter>("1"));
  std::size_t through = 0;
  ASSERT_TRUE(decode(chain, "a", through).first);

  EXPECT_EQ(outcome_t(false, "r"), decode(chain, "r", through, true)) << "nothing joined";
  chain.add(boost::make_shared<tag_filter>("2"));
  EXPECT_EQ(outcome_t(true, "r2"), decode(chain, "r", through, true));
  EXPECT_EQ(2u, through);
}

TEST(incoming_chain, a_filter_short_of_input_stops_the_chunk) {
  incoming_chain chain;
  chain.add(boost::make_shared<tag_filter>("1"));
  chain.add(boost::make_shared<tag_filter>(""));
  std::size_t through = 0;
  EXPECT_EQ(outcome_t(false, ""), decode(chain, "a", through));

  chain.clear();
  EXPECT_EQ(0u, chain.size());
  EXPECT_EQ(outcome_t(true, "b"), decode(chain, "b", through));
}

}  // namespace
