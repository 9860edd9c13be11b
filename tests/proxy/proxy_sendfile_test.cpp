// Cached update answers through the real proxy: on a plain agent link the files go with sendfile straight from the
// repository, on a compressed one through the filter from reads of their descriptors; either way the agent gets every
// byte, and a file shrunk or rewritten on disk meanwhile fails only the link it was going out on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "proxy/cache_names.h"
#include "proxy/proxy_fixture.h"
#include "support/byte_streams.h"
#include "support/counting_sendfile.h"
#include "support/eventually.h"

namespace {

using namespace proxy_test;
using test_support::counting_sendfile_t;
using test_support::noise;
using test_support::same_bytes;

// One peer as the test speaks to it, plain or through its own zlib stream.
class speaker_t {
 public:
  speaker_t(peer_t& peer, bool compressed) : peer_(peer), compressed_(compressed) {}

  void sends(const std::string& command) {
    const std::string numbered = std::to_string(peer_.seq++) + " " + command;
    peer_.writes(compressed_ ? codec_.deflate_sync(numbered) : numbered);
  }
  std::string hears(std::size_t size) {
    if (!compressed_) return peer_.reads(size);
    std::string plain;
    const auto until = std::chrono::steady_clock::now() + patient;
    while (plain.size() < size && std::chrono::steady_clock::now() < until) {
      const std::string wire = test_support::read_for(peer_.socket.native_handle(), milliseconds(100), 1 << 16);
      if (!wire.empty() && !codec_.inflate_some(wire, plain)) break;
    }
    return plain;
  }

 private:
  peer_t& peer_;
  const bool compressed_;
  stack_test::zlib_peer_codec_t codec_;
};

struct link_case {
  const char* what;
  std::string filters;
  bool compressed;
};

void PrintTo(const link_case& c, std::ostream* out) {
  *out << c.what;
}

// A pair whose agent link sends files through a counting sendfile, with a list announced on it.
struct announced_t {
  counting_sendfile_t sendfile;
  std::unique_ptr<pair_t> pair;
  std::unique_ptr<speaker_t> agent;
  std::unique_ptr<speaker_t> server;
};

class sendfile_answer_test : public proxy_fixture, public ::testing::WithParamInterface<link_case> {
 protected:
  // A new pair, authorised with the case's filters, on which the server announces list "lst" revision 5 of listed
  // and the agent hears it relayed. Its fatal failures end the test through ASSERT_NO_FATAL_FAILURE.
  void announce_on_a_new_pair(announced_t& link, const std::vector<file_t>& listed) {
    const link_case& c = GetParam();
    io::proto::text_protocol_layer_options options;
    options.sendfile = &link.sendfile;
    link.pair = join_with(options);
    ASSERT_NO_FATAL_FAILURE(authorise(*link.pair, "3 0", c.filters));
    link.agent = std::make_unique<speaker_t>(link.pair->agent, c.compressed);
    link.server = std::make_unique<speaker_t>(link.pair->server, c.compressed);
    link.server->sends(snf_update("lst", 5, listed));
    const std::string relayed = "2 " + relayed_snf_update("lst", 5, listed);
    ASSERT_EQ(relayed, link.agent->hears(relayed.size()));
  }
};

TEST_P(sendfile_answer_test, a_cached_answer_reaches_the_agent_byte_for_byte) {
  const link_case& c = GetParam();
  // Several files back to back, an empty one among them, one of many MiB.
  const std::vector<file_t> listed = {{"big", noise(6u << 20, 1)}, {"f0", "hello"}, {"empty", ""}, {"f1", "world!"}};
  std::string bytes;
  for (const file_t& file : listed) {
    store("lst", 5, file);
    bytes += file.contents;
  }
  start();
  announced_t link;
  ASSERT_NO_FATAL_FAILURE(announce_on_a_new_pair(link, listed));
  link.agent->sends(update_request("lst", "1111"));
  const std::string answer = update_answer(3, 1, bytes);
  EXPECT_TRUE(same_bytes(answer, link.agent->hears(answer.size())));
  // Plain, the files' bytes alone went by sendfile; compressed, none did.
  EXPECT_EQ(c.compressed ? 0u : bytes.size(), link.sendfile.bytes.load());
  EXPECT_EQ("", link.pair->server.within(quiet)) << "answered from the repository";
}

std::size_t lines_with(const log_capture_t& log, const std::string& text) {
  const std::vector<std::string> lines = log.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Shrunk, or rewritten in place with bytes of the same size, while it goes out: the process lives, the agent's link
// ends before a whole answer, one WARNING says so, and the next request for the file fetches it from the server.
TEST_P(sendfile_answer_test, a_file_changed_while_it_goes_out_fails_the_link_and_is_fetched_again) {
  const std::vector<file_t> listed = {{"shrunk", noise(24u << 20, 2)}, {"rewritten", noise(24u << 20, 3)}};
  std::vector<boost::filesystem::path> paths;
  for (const file_t& file : listed) {
    store("lst", 5, file);
    paths.push_back(root() / "lst" / "5" /
                    cache::stored_name(cache::file_info_t{file.name, file.contents.size(), md5_of(file.contents)}));
    // Stored long before it is served, as a real file is: a rewrite within the clock's tick would look the same.
    boost::filesystem::last_write_time(paths.back(), boost::filesystem::last_write_time(paths.back()) - 24 * 3600);
  }
  start();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].name);
    const std::string mask = i == 0 ? "10" : "01";
    const std::string warning = "File " + paths[i].string() + " of the repository changed on disk";
    announced_t link;
    ASSERT_NO_FATAL_FAILURE(announce_on_a_new_pair(link, listed));
    link.agent->sends(update_request("lst", mask));
    ASSERT_LE(64u << 10, link.agent->hears(64u << 10).size());

    if (i == 0) {
      boost::filesystem::resize_file(paths[i], 4096);
    } else {
      std::fstream rewrite(paths[i].string(), std::ios::binary | std::ios::in | std::ios::out);
      rewrite << std::string(64u << 10, 'E');
    }
    std::size_t drained = 0;
    for (;;) {
      const std::string wire =
          test_support::read_for(link.pair->agent.socket.native_handle(), milliseconds(2000), 1 << 20);
      if (wire.empty()) break;
      drained += wire.size();
    }
    EXPECT_LT(drained, listed[i].contents.size()) << "the link ended before a whole answer";
    EXPECT_TRUE(test_support::eventually([&] { return lines_with(log, warning) == 1; }));

    const auto next = join();
    ASSERT_NO_FATAL_FAILURE(authorise(*next));
    ASSERT_NO_FATAL_FAILURE(announce(*next, 2, "lst", listed));
    next->agent.sends(update_request("lst", mask));
    EXPECT_NE(std::string::npos, next->server.command().find("ARQ_UPDATE")) << "fetched again";
    EXPECT_EQ(1u, lines_with(log, warning)) << "one WARNING";
  }
}

INSTANTIATE_TEST_SUITE_P(links, sendfile_answer_test,
                         ::testing::Values(link_case{"plain", "NONE", false}, link_case{"compressed", "COMP", true}),
                         [](const ::testing::TestParamInfo<link_case>& info) { return std::string(info.param.what); });

}  // namespace
