#include "io/proto/incoming_chain.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>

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

TEST(incoming_chain, decodes_from_the_newest_filter_to_the_oldest) {
  incoming_chain chain;
  request_queue data = chunk("a");
  std::size_t through = 7;
  EXPECT_TRUE(chain.decode(data, through));
  EXPECT_EQ("a", bytes_of(data));
  EXPECT_EQ(0u, through);

  chain.add(boost::make_shared<tag_filter>("1"));
  chain.add(boost::make_shared<tag_filter>("2"));
  data = chunk("a");
  EXPECT_TRUE(chain.decode(data, through));
  EXPECT_EQ("a21", bytes_of(data));
  EXPECT_EQ(2u, through);
}

TEST(incoming_chain, bytes_handed_back_go_through_the_filters_that_joined_only) {
  incoming_chain chain;
  chain.add(boost::make_shared<tag_filter>("1"));
  request_queue data = chunk("a");
  std::size_t through = 0;
  ASSERT_TRUE(chain.decode(data, through));

  request_queue rest = chunk("r");
  EXPECT_FALSE(chain.decode_joined(rest, through)) << "nothing joined";
  EXPECT_EQ("r", bytes_of(rest));

  chain.add(boost::make_shared<tag_filter>("2"));
  EXPECT_TRUE(chain.decode_joined(rest, through));
  EXPECT_EQ("r2", bytes_of(rest));
  EXPECT_EQ(2u, through);
}

TEST(incoming_chain, a_filter_short_of_input_stops_the_chunk) {
  incoming_chain chain;
  chain.add(boost::make_shared<tag_filter>("1"));
  chain.add(boost::make_shared<tag_filter>(""));
  request_queue data = chunk("a");
  std::size_t through = 0;
  EXPECT_FALSE(chain.decode(data, through));
  EXPECT_TRUE(data.empty());

  chain.clear();
  EXPECT_EQ(0u, chain.size());
  data = chunk("b");
  EXPECT_TRUE(chain.decode(data, through));
  EXPECT_EQ("b", bytes_of(data));
}

}  // namespace
