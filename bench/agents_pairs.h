#pragma once

// Fake agents and a fake server in one process, paired across the proxy. The fake server numbers the links it
// accepts and names the number in its "CHALLENGE", so the agent that receives it knows its server end:
//   server: "0 PROTOCOL 2 9 <filters>", "1 CHALLENGE <id>"
//   agent:  "0 PROTOCOL 3 0 <filters>", "1 SIGNATURE <id>"
//   server: "2 AUTHORIZE OK", after which a "COMP" link is compressed both ways on both links
// Both ends offer the same filters: "NONE" keeps the links plain, "COMP" compresses them, "COMP,CRYPT" has the proxy
// relay both links raw after "AUTHORIZE OK", while the fake ends still speak plain commands.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/agents_link.h"

namespace bench::agents {

enum class link_mode { plain, compressed, raw };

class rendezvous;

// One agent and the server end of its link, from the server's accept on. This base plays the negotiation and
// answers the proxy's "PING"; a mode derives from it to script what follows. The hooks run on the strand of the
// link they name; on_ready on either.
class session : public link_handler, boost::noncopyable {
 public:
  session(unsigned id, link_mode mode) : id_(id), mode_(mode) {}
  virtual ~session() = default;

  unsigned id() const { return id_; }
  const link_ptr& agent() const { return agent_; }
  const link_ptr& server() const { return server_; }
  bool ready() const { return authorised_ == 2; }
  bool failed() const { return failed_; }
  // The first failure's text; empty while none.
  std::string failure() const;

 protected:
  // Both links are authorised: once, on either strand.
  virtual void on_ready() {}
  virtual void on_agent_header(const command_view&) {}
  virtual void on_agent_body(const char*, std::size_t) {}
  // Unexpected by default: a command the mode does not take fails the session.
  virtual void on_agent_command(const command_view& command);
  virtual void on_server_header(const command_view&) {}
  virtual void on_server_body(const char*, std::size_t) {}
  virtual void on_server_command(const command_view& command);
  // A link ended: a failure unless the mode expects it.
  virtual void on_agent_closed(const std::string& why) { fail("agent link: " + why); }
  virtual void on_server_closed(const std::string& why) { fail("server link: " + why); }
  // After the first failure was recorded; once.
  virtual void on_failure() {}

  // Records the first failure and closes both links.
  void fail(const std::string& why);

 private:
  friend class rendezvous;

  void join_agent(const link_ptr& agent);
  void count_authorised();

  // link_handler
  void on_header(link& from, const command_view& command) override;
  void on_body(link& from, const char* data, std::size_t size) override;
  void on_command(link& from, const command_view& command) override;
  void on_closed(link& from, const std::string& why) override;

  const unsigned id_;
  const link_mode mode_;
  // Set before the links are read; read-only afterwards.
  rendezvous* rendezvous_ = nullptr;
  link_ptr server_;
  link_ptr agent_;
  std::atomic<int> authorised_{0};
  std::atomic<bool> failed_{false};
  // Set when its round is over: the closes that follow are no failure.
  std::atomic<bool> retired_{false};
  // Guards failure_.
  mutable std::mutex failure_mutex_;
  std::string failure_;
};

typedef std::shared_ptr<session> session_ptr;

// The fake server's listener and the agents' connector. Sessions come from the factory at each accept, and stay
// until this goes.
class rendezvous : private link_handler, boost::noncopyable {
 public:
  typedef std::function<session_ptr(unsigned id, link_mode mode)> factory_type;

  // no_delay: both ends of every pair set TCP_NODELAY, so that what they write leaves at once and only the proxy's
  // sockets can hold a write back.
  rendezvous(boost::asio::io_context& loop, link_mode mode, factory_type factory, bool no_delay = false);

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Connects count agents to target on 127.0.0.1, at most in_flight of them negotiating at once; returns at once.
  void connect_agents(unsigned short target, std::size_t count, std::size_t in_flight);
  // Agents that are authorised, and agents that failed before or during the negotiation.
  std::size_t ready() const { return ready_; }
  std::size_t lost() const { return lost_; }
  // The sessions of this round, in the order of their ids.
  std::vector<session_ptr> sessions() const;
  // How many of them failed; the first failure is told on stderr.
  std::size_t failures() const;
  // Closes the links of this round's sessions and starts counting afresh. The sessions stay until this goes, since
  // their links may still report to them.
  void next_round();

 private:
  friend class session;

  void do_accept();
  void connect_next();
  void on_negotiated(bool authorised);
  session_ptr find(unsigned id) const;

  // link_handler: an agent before its "CHALLENGE"
  void on_command(link& from, const command_view& command) override;
  void on_closed(link& from, const std::string& why) override;

  boost::asio::io_context& loop_;
  const link_mode mode_;
  const factory_type factory_;
  const bool no_delay_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned next_id_ = 0;
  // Guards sessions_, agents_, retired_ and the connect plan.
  mutable std::mutex mutex_;
  std::unordered_map<unsigned, session_ptr> sessions_;
  std::vector<link_ptr> agents_;
  std::vector<session_ptr> retired_;
  unsigned short target_ = 0;
  std::size_t to_connect_ = 0;
  std::atomic<std::size_t> ready_{0};
  std::atomic<std::size_t> lost_{0};
};

// Polls until done() holds or the time is up; returns done().
bool wait_for(const std::function<bool()>& done, std::chrono::duration<double> limit);

}  // namespace bench::agents
