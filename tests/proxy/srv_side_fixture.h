#pragma once

// A server-side layer between a scripted server (a plain socket the test writes and reads) and an agent-side layer
// whose agent end is another plain socket; the fixture wires the two layers as the proxy connection does.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "io/pool.h"
#include "io_proto/stack_fixture.h"
#include "proxy/cln_side_layer.h"
#include "proxy/download_context.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_layer.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_test_access.h"
#include "support/eventually.h"
#include "support/fd_reads.h"
#include "support/run_on.h"

namespace srv_side_test {

using boost::asio::ip::tcp;
using std::chrono::milliseconds;

// What arrives on fd until it has size bytes; a close or the generous bound ends it early.
inline std::string read_for(int fd, std::size_t size, milliseconds wait = stack_test::generous) {
  return test_support::read_for(fd, wait, size);
}

// What the downloads went through, in order, from any thread.
struct download_log_t {
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

// The update cache's part of a download: it counts itself and records done and its end.
class recorded_download_t : public srv_side::download_context_t {
 public:
  recorded_download_t(const std::string& list, download_log_t& log, bool throwing = false)
      : download_context_t(cache::repo_key_t{list, 1234, "win"}, {'0', '1', '1', '0'}), log_(log), throws_(throwing) {
    list_number = 5;
    log_.add("made " + list);
  }
  ~recorded_download_t() override { log_.add("released " + key.name); }

  void store(const char*, std::uint64_t) override {}
  void done(bool ok_) override {
    log_.add("done " + key.name + (ok_ ? " ok" : " failed"));
    if (throws_) throw std::runtime_error("boom");
  }

 private:
  download_log_t& log_;
  const bool throws_;
};

// "ARQ_UPDATE" as the machine sends it for a recorded download of list with sequence number seq.
inline std::string arq_of(const std::string& list, int seq) {
  return std::to_string(seq) + " ARQ_UPDATE T11 " + list + "\r\n1234 5 0110\r\n";
}

// What the proxy connection does between the two layers: relayed commands and raw bytes pass on, and the file lists
// go to on_list when a test sets it.
class layer_wiring_t : public cln_side::pair_events_iface, public srv_side::pair_events_iface {
 public:
  typedef std::function<void(const std::string& list, std::uint64_t revision, std::int32_t list_number,
                             std::vector<cache::file_info_t> files, const io::proto::params_range& params,
                             const std::vector<char>& body)>
      list_listener_t;

  void to_agent(srv_side::forward_kind kind, const std::string& name, bool has_body,
                const io::proto::params_range& params, std::vector<char>&& body,
                io::proto::body_charge_t charge) override {
    const auto to = agent.lock();
    if (!to) return;
    switch (kind) {
      case srv_side::forward_kind::plain:
        return to->forward(name, has_body, params, std::move(body), std::move(charge));
      case srv_side::forward_kind::disable_parser:
        return to->forward_disable_parser(name, has_body, params, std::move(body), std::move(charge));
      case srv_side::forward_kind::enable_filters:
        return to->forward_enable_filters(name, has_body, params, std::move(body), std::move(charge));
    }
  }
  void server_raw(io::request_queue&& data) override {
    if (const auto to = agent.lock()) to->forward_raw(std::move(data));
  }
  void agent_raw(io::request_queue&& data) override {
    if (const auto to = server.lock()) to->forward_raw(std::move(data));
  }
  void on_snf_update(const std::string& list, std::uint64_t revision, std::int32_t list_number,
                     std::vector<cache::file_info_t> files, const io::proto::params_range& params,
                     std::vector<char>&& body, io::proto::body_charge_t) override {
    if (on_list) on_list(list, revision, list_number, std::move(files), params, body);
  }

  boost::weak_ptr<cln_side::layer_t> agent;
  boost::weak_ptr<srv_side::layer_t> server;
  // Set before the server link carries a list.
  list_listener_t on_list;
};

class srv_side_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // One strand for both, as a pair has: each layer calls the other from its events.
    const io::strand_ptr strand = io::make_strand(pool.io_service());
    srv = srv_side::layer_t::create(pool.io_service(), connection, io::proto::text_protocol_layer_options(), strand);
    agent_layer =
        cln_side::layer_t::create(pool.io_service(), connection, io::proto::text_protocol_layer_options(), strand);
    wiring->agent = agent_layer;
    wiring->server = srv;
    srv->set_events(wiring);
    agent_layer->set_events(wiring);

    tcp::acceptor agents(test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    agent.connect(agents.local_endpoint());
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    agents.accept(*accepted);
    agent_layer->text_layer->attach(accepted);
  }

  // The server link comes up; the machine then waits for authorisation.
  void connect_server() {
    srv->text_layer->connect("127.0.0.1:" + std::to_string(servers.local_endpoint().port()));
    servers.accept(server);
    ASSERT_TRUE(test_support::eventually(
        [&] { return srv_side_test_access::is_in<srv_side::layer_t::st_wait_authorize_t>(*srv); }));
  }

  void server_writes(const std::string& bytes) { boost::asio::write(server, boost::asio::buffer(bytes)); }
  std::string server_reads(std::size_t size) { return read_for(server.native_handle(), size); }
  std::string agent_reads(std::size_t size) { return read_for(agent.native_handle(), size); }

  // Every event posted to the server link's strand so far has been processed.
  void drain_server_strand() {
    std::promise<void> drained;
    boost::asio::post(*srv->text_layer->strand(), [&] { drained.set_value(); });
    ASSERT_EQ(std::future_status::ready, drained.get_future().wait_for(stack_test::generous));
  }

  // The machine is the strand's alone: the test drives it there, as the link's own events do.
  template <typename Work>
  void on_strand(Work&& work) {
    test_support::run_on(srv->text_layer->strand(), [&work] {
      work();
      return true;
    });
  }
  srv_side::readiness_t readiness() {
    return test_support::run_on(srv->text_layer->strand(), [this] { return srv->readiness(); });
  }
  boost::shared_ptr<srv_side::download_context_t> running_download() {
    return test_support::run_on(srv->text_layer->strand(), [this] { return srv->running_download(); });
  }

  // What the "SRS_UPDATE" handler does when the answer is complete.
  void complete_download() {
    on_strand([this] {
      srv->running_download()->ok = true;
      srv->process_event(srv_side::layer_t::ev_download_done_t());
    });
  }

  boost::shared_ptr<recorded_download_t> download(const std::string& list, bool throwing = false) {
    return boost::make_shared<recorded_download_t>(list, downloads, throwing);
  }

  log_capture_t log;
  download_log_t downloads;
  boost::asio::io_context test_loop;
  tcp::acceptor servers{test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  tcp::socket server{test_loop};
  tcp::socket agent{test_loop};
  io::pool pool{2, "thr"};
  boost::shared_ptr<proxy_connection_t> connection = boost::make_shared<proxy_connection_t>(pool.io_service());
  boost::shared_ptr<srv_side::layer_t> srv;
  boost::shared_ptr<cln_side::layer_t> agent_layer;
  const boost::shared_ptr<layer_wiring_t> wiring = boost::make_shared<layer_wiring_t>();
};

}  // namespace srv_side_test
