/*
 * Runs one proxy_connection_t between an agent socket the test accepts on loopback and a fake
 * server socket the connection dials. The cache is seeded with list "lst" at revision 5. Tests
 * call the connection's handlers on its strand and check the raw bytes each peer reads. They cover
 * the pair's name, dropping a repeated SNF_UPDATE, merging a list before it is relayed, rebuilding
 * ANF_STATE, and the request number each SRS_UPDATE answer carries. SetUp waits until the server
 * link is up, and TearDown stops the connection before the cache.
 */
#include "proxy/proxy_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "io/log_capture.h"
#include "io/pool.h"
#include "kern/exception.h"
#include "proxy/cache.h"
#include "proxy/cache_names.h"
#include "proxy/cache_test_support.h"
#include "proxy/proxy_connection_test_access.h"
#include "tests/support/eventually.h"
#include "tests/support/fd_reads.h"
#include "tests/support/run_on.h"

namespace {

using boost::asio::ip::tcp;
using cache::file_info_t;
using namespace std::chrono_literals;

// Size and md5 come from contents, so info_of("a", "alpha") has size 5.
file_info_t info_of(const std::string& name, const std::string& contents) {
  return file_info_t{name, contents.size(), cache_test::md5_of(contents)};
}

// The range points into text's own buffer, so text must outlive it.
io::proto::params_range range_of(const std::string& text) {
  return io::proto::params_range(text.data(), text.data() + text.size());
}

std::vector<char> bytes(const std::string& text) {
  return std::vector<char>(text.begin(), text.end());
}

// One connection started on an accepted agent socket and a fake server, with a cache whose repository holds the
// files of list "lst" revision 5 for the default platform.
class proxy_connection_fixture : public ::testing::Test {
 protected:
  // The contents SetUp writes must match these: "a" holds "alpha" and "b" holds "bravo-7", 12
  // bytes together.
  const std::vector<file_info_t> stored = {info_of("a", "alpha"), info_of("b", "bravo-7")};

  void SetUp() override {
    // The files are written under root/lst/5 before the cache is created, so the merge below finds
    // them stored.
    for (const file_info_t& file : stored)
      cache_test::write_file(root.path() / "lst" / "5" / cache::stored_name(file),
                             file.name == "a" ? "alpha" : "bravo-7");
    cache = cache::cache_t::create(pool.io_service(), root.path(), 600s, 3600s);
    cache->merge(cache::repo_key_t{"lst", 5, "win-nt-32"}, stored);

    // Port 0 lets the system pick a free port, which local_endpoint reports.
    tcp::acceptor agents(test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    agent.connect(agents.local_endpoint());
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    agents.accept(*accepted);
    // An empty listener pointer means no listener owns this connection.
    connection = boost::make_shared<proxy_connection_t>(pool.io_service(), boost::weak_ptr<listener_t>(), cache);
    connection->start(io::stream_socket_variant(accepted),
                      "127.0.0.1:" + std::to_string(servers.local_endpoint().port()));
    // This accept comes only after start, because the connection dials the address given to start.
    servers.accept(server);
    // The name leaves "<noname>" only once the server link is up.
    ASSERT_TRUE(
        test_support::eventually([&] { return proxy_connection_test_access::name(*connection) != "<noname>"; }));
  }

  void TearDown() override {
    // The connection stops first, while the cache it uses is still running.
    EXPECT_TRUE(proxy_connection_test_access::stop(connection));
    cache->stop();
  }

  // The connection is its strand's alone: the test calls in there, as the links' own events do.
  template <typename Work>
  void on_strand(Work&& work) {
    test_support::run_on(connection->strand(), [&work] {
      work();
      return true;
    });
  }

  // Plain authorisation: the server link is ready and runs downloads; the agent heard the answer as its command 0.
  void authorise() {
    // With neither filter allowed, both links stay plain, so the relayed bytes compare as text.
    connection->crypt_allowed = false;
    connection->comp_allowed = false;
    const std::string authorize = "0 AUTHORIZE OK\r\n";
    boost::asio::write(server, boost::asio::buffer(authorize));
    // The agent hears the server's AUTHORIZE as its command 0, so the next relay is numbered 1.
    ASSERT_EQ(authorize, agent_reads(authorize.size()));
  }

  void announce(std::uint64_t revision, std::vector<file_info_t> files, std::int32_t list_number = 1) {
    on_strand([&] {
      // Every announcement relays the body "body", so each relay has the same length, T4.
      connection->on_snf_update("lst", revision, list_number, std::move(files), range_of("lst"), bytes("body"), {});
    });
  }
  // The generous wait suits expected bytes; checks that nothing arrives pass a short wait instead.
  std::string agent_reads(std::size_t size, std::chrono::milliseconds wait = test_support::generous) {
    return test_support::read_for(agent.native_handle(), wait, size);
  }
  std::string server_reads(std::size_t size) {
    return test_support::read_for(server.native_handle(), test_support::generous, size);
  }

  log_capture_t log;
  cache_test::temp_dir_t root;
  boost::asio::io_context test_loop;
  tcp::acceptor servers{test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  tcp::socket server{test_loop};
  tcp::socket agent{test_loop};
  io::pool pool{2, "thr"};
  boost::shared_ptr<cache::cache_t> cache;
  boost::shared_ptr<proxy_connection_t> connection;
};

TEST_F(proxy_connection_fixture, the_name_joins_both_endpoints) {
  const std::string agent_end = "tcp/127.0.0.1:" + std::to_string(agent.local_endpoint().port());
  const std::string server_end = "tcp/127.0.0.1:" + std::to_string(servers.local_endpoint().port());
  EXPECT_EQ(agent_end + "-" + server_end, proxy_connection_test_access::name(*connection));
}

TEST_F(proxy_connection_fixture, a_file_list_equal_to_the_last_one_relayed_is_dropped) {
  const std::string relayed = "0 SNF_UPDATE T4 lst\r\nbody\r\n";
  const file_info_t a = info_of("a", "alpha"), b = info_of("b", "bravo-7");
  struct step_t {
    const char* what;
    std::uint64_t revision;
    std::vector<file_info_t> files;
    bool anf_state_before;
    bool expect_relayed;
  };
  const std::vector<step_t> steps = {
      {"first announcement", 7, {a, b}, false, true},
      {"the same list under another list number", 7, {a, b}, false, false},
      {"the same files in another order", 7, {b, a}, false, true},
      {"another revision", 8, {b, a}, false, true},
      {"one file with other contents", 8, {b, info_of("a", "alpha-2")}, false, true},
      {"the same list after an ANF_STATE", 8, {b, a}, true, true},
      {"revision 0 equal to the last after an ANF_STATE", 0, {}, true, true},
      {"revision 0 again after an ANF_STATE", 0, {}, true, false},
  };
  // This counts relays so far and gives the leading digit of the next one; one digit holds because
  // there are fewer than ten relays.
  std::uint32_t agent_seq = 0;
  std::int32_t list_number = 0;
  for (const step_t& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.anf_state_before) {
      // After an ANF_STATE, the last list is no longer compared, as the later steps expect.
      // Reading the forwarded ANF_STATE keeps it out of later server reads.
      on_strand([&] { connection->on_anf_state("win-nt-32", {"win-nt-32"}); });
      server_reads(std::string("0 ANF_STATE win-nt-32\r\n").size());
    }
    announce(step.revision, step.files, ++list_number);
    if (step.expect_relayed) {
      std::string expected = relayed;
      // For example, on the third relay this gives '0' + 2 = '2', so the line reads "2 SNF_UPDATE
      // ...".
      expected[0] = static_cast<char>('0' + agent_seq++);
      EXPECT_EQ(expected, agent_reads(relayed.size()));
    } else {
      // Nothing should arrive within 200 ms, and the log must show the drop.
      EXPECT_EQ("", agent_reads(relayed.size(), 200ms));
      EXPECT_TRUE(log.find_ending("[Proxy] " + proxy_connection_test_access::name(*connection) +
                                  ": Ignore same SNF_UPDATE from server") >= 0);
    }
  }
}

// The agent sees a new list only once it is merged: a request sent right after it finds the list.
TEST_F(proxy_connection_fixture, a_new_list_is_merged_before_the_agent_sees_it) {
  authorise();

  const file_info_t c = info_of("c", "charlie");
  on_strand([&] { connection->on_snf_update("next", 9, 4, {c}, range_of("next"), bytes("x"), {}); });
  // The relay is number 1 after authorise's 0. The 25 bytes are the 22-byte header plus "x\r\n".
  ASSERT_EQ("1 SNF_UPDATE T1 next\r\nx\r\n", agent_reads(25));
  on_strand([&] { EXPECT_NO_THROW(connection->on_client_download(3, "next", 9, 4, {'1'})); });
  // The download takes the list number of the announcement this connection relayed.
  const std::string download = "0 ARQ_UPDATE T5 next\r\n9 4 1\r\n";
  // The body "9 4 1" holds revision 9, list number 4 and mask '1'; this is the first command the
  // proxy sends on the server link.
  EXPECT_EQ(download, server_reads(download.size()));
}

TEST_F(proxy_connection_fixture, the_agents_state_sets_the_platform_and_reaches_the_server_rebuilt) {
  authorise();
  // In the rebuilt line a space becomes %S and '%' becomes %P.
  on_strand([&] { connection->on_anf_state("lnx-64", {"lnx-64", "two words", "100%"}); });
  const std::string rebuilt = "0 ANF_STATE lnx-64 two%Swords 100%P\r\n";
  EXPECT_EQ(rebuilt, server_reads(rebuilt.size()));
  // The stored list belongs to the old platform; under the new one only a newly announced list is known. The
  // request for the unknown one fails alone, unanswered, and the link goes on.
  on_strand([&] { EXPECT_NO_THROW(connection->on_client_download(1, "lst", 5, 0, {'1', '1'})); });
  announce(5, stored);
  // The 64 bytes take in the relayed announcement but must contain no answer.
  EXPECT_EQ(std::string::npos, agent_reads(64, 200ms).find("SRS_UPDATE"));
  on_strand([&] { connection->on_client_download(2, "lst", 5, 0, {'1', '1'}); });
  // The answer is agent command 2, after 0 (authorise) and 1 (the relay). It answers request 2
  // with both files, 5 + 7 = 12 bytes.
  const std::string answer = "2 SRS_UPDATE T12 2 R0:12 S12\r\nalphabravo-7\r\n";
  EXPECT_EQ(answer, agent_reads(answer.size()));
}

TEST_F(proxy_connection_fixture, each_update_answer_carries_the_number_of_the_request_it_answers) {
  authorise();
  // The first answer maps the files on the cache's worker; mapped files are answered at once, request by request.
  on_strand([&] { connection->on_client_download(5, "lst", 5, 0, {'1', '1'}); });
  // This first answer is agent command 1; it carries request number 5 and the 12 bytes of both
  // files.
  const std::string warm = "1 SRS_UPDATE T12 5 R0:12 S12\r\nalphabravo-7\r\n";
  ASSERT_EQ(warm, agent_reads(warm.size()));
  on_strand([&] { connection->on_client_download(7, "lst", 5, 0, {'1', '0'}); });
  on_strand([&] { connection->on_client_download(9, "lst", 5, 0, {'0', '1'}); });
  // Mask "10" selects only "a" (5 bytes) and mask "01" only "b" (7 bytes). The answers come in
  // request order as commands 2 and 3.
  const std::string first = "2 SRS_UPDATE T5 7 R0:5 S5\r\nalpha\r\n";
  const std::string second = "3 SRS_UPDATE T7 9 R0:7 S7\r\nbravo-7\r\n";
  EXPECT_EQ(first + second, agent_reads(first.size() + second.size()));
}

}  // namespace
