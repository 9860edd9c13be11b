/*
 * Plays the handshake between a fake server end and a fake agent across the proxy, then hands the
 * pair to a mode's session. The rendezvous accepts each server link, asks the factory for a
 * session under a fresh id and sends a CHALLENGE naming that id. An agent link's handler is the
 * rendezvous until that CHALLENGE arrives; find() then maps it to its session, and join_agent
 * makes the session its handler. Each authorised side bumps authorised_, and the second one
 * reports to the rendezvous. The rendezvous then connects the next queued agent, which keeps the
 * number of agents negotiating at once bounded.
 */
#include "bench/agents_pairs.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <thread>

namespace bench::agents {

namespace {

using boost::asio::ip::tcp;

// Both ends offer the same string, so the mode alone decides the filters.
std::string filters_of(link_mode mode) {
  switch (mode) {
    case link_mode::compressed:
      return "COMP";
    case link_mode::raw:
      return "COMP,CRYPT";
    case link_mode::plain:
      break;
  }
  return "NONE";
}

}  // namespace

std::string session::failure() const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  return failure_;
}

void session::on_agent_command(const command_view& command) {
  throw wire_error("the agent did not expect " + std::string(command.name));
}

void session::on_server_command(const command_view& command) {
  throw wire_error("the server did not expect " + std::string(command.name));
}

void session::fail(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    // Only the first call records and closes. The closes below then reach on_closed, which returns
    // early because failed_ is already set.
    if (failed_) return;
    failure_ = why;
    failed_ = true;
  }
  on_failure();
  if (server_) server_->close();
  if (agent_) agent_->close();
  // A session that never got through its negotiation frees the next agent's turn.
  if (authorised_ < 2 && rendezvous_) rendezvous_->on_negotiated(false);
}

void session::join_agent(const link_ptr& agent) {
  agent_ = agent;
  agent->set_handler(this);
  agent->send([this](outbox& out) {
    out.command("PROTOCOL", "3 0 " + filters_of(mode_));
    out.command("SIGNATURE", std::to_string(id_));
  });
}

void session::count_authorised() {
  // authorised_ is atomic, so exactly one of the two calls, on whichever strand, sees 2; on_ready
  // therefore runs once.
  if (++authorised_ != 2) return;
  rendezvous_->on_negotiated(true);
  on_ready();
}

void session::on_header(link& from, const command_view& command) {
  // Headers and bodies that arrive before both links are authorised are dropped.
  if (!ready()) return;
  if (&from == agent_.get())
    on_agent_header(command);
  else
    on_server_header(command);
}

void session::on_body(link& from, const char* data, std::size_t size) {
  if (!ready()) return;
  if (&from == agent_.get())
    on_agent_body(data, size);
  else
    on_server_body(data, size);
}

void session::on_command(link& from, const command_view& command) {
  if (&from == server_.get()) {
    if (command.name == "PROTOCOL") return;
    // The agent's SIGNATURE arrives as sequence 1 on the server link. Answering AUTHORIZE OK, and
    // switching compression on in compressed mode, authorises the server side.
    if (command.name == "SIGNATURE" && authorised_ < 2 && command.seq == 1) {
      from.send([](outbox& out) { out.command("AUTHORIZE", "OK"); });
      if (mode_ == link_mode::compressed) {
        from.start_deflating();
        from.start_inflating();
      }
      return count_authorised();
    }
    if (!ready()) throw wire_error("the server got " + std::string(command.name) + " before the authorisation");
    return on_server_command(command);
  }
  // On the agent link, an AUTHORIZE before readiness must say OK; any other command before then
  // fails the session.
  if (command.name == "AUTHORIZE" && !ready()) {
    if (command.params != "OK") throw wire_error("the agent was refused");
    if (mode_ == link_mode::compressed) {
      from.start_inflating();
      from.start_deflating();
    }
    return count_authorised();
  }
  if (!ready()) throw wire_error("the agent got " + std::string(command.name) + " before the authorisation");
  // The proxy's PING is answered with PONG carrying the same params, without reaching the mode.
  if (command.name == "PING") {
    const std::string stamp(command.params);
    return from.send([stamp](outbox& out) { out.command("PONG", stamp); });
  }
  on_agent_command(command);
}

void session::on_closed(link& from, const std::string& why) {
  // Closes after a failure or after the round was retired are expected and not reported.
  if (failed_ || retired_) return;
  if (&from == agent_.get())
    on_agent_closed(why);
  else
    on_server_closed(why);
}

rendezvous::rendezvous(boost::asio::io_context& loop, link_mode mode, factory_type factory, bool no_delay)
    : loop_(loop), mode_(mode), factory_(std::move(factory)), no_delay_(no_delay), acceptor_(loop) {
  acceptor_.open(tcp::v4());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system pick a free loopback port, which port() reports.
  acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  do_accept();
}

void rendezvous::do_accept() {
  auto server = std::make_shared<link>(loop_);
  // Each accept gets a fresh link. The handler re-arms the accept whether it succeeded or not, so
  // one failed accept does not stop listening.
  acceptor_.async_accept(server->socket(), [this, server](const boost::system::error_code& error) {
    // Out of descriptors: that agent's proxy link fails, and so does its session.
    if (!error) {
      // Accepts run one at a time, so the ids need no lock.
      const unsigned id = next_id_++;
      // A link the peer already reset keeps its session, which then fails as any lost link does.
      boost::system::error_code ignored;
      if (no_delay_) server->socket().set_option(tcp::no_delay(true), ignored);
      session_ptr made = factory_(id, mode_);
      // The session learns its rendezvous and server link before start_reading, so no command
      // reaches it half set up.
      made->rendezvous_ = this;
      made->server_ = server;
      server->set_handler(made.get());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored under the lock because find() runs on agent strands while accepts go on.
        sessions_.emplace(id, made);
      }
      server->start_reading();
      server->send([this, id](outbox& out) {
        out.command("PROTOCOL", "2 9 " + filters_of(mode_));
        out.command("CHALLENGE", std::to_string(id));
      });
    }
    do_accept();
  });
}

void rendezvous::connect_agents(unsigned short target, std::size_t count, std::size_t in_flight) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
    to_connect_ += count;
  }
  // Starts min(count, max(in_flight, 1)) connects. Each negotiation's end, good or bad, calls
  // connect_next, which keeps that many in flight until to_connect_ runs out. With count 1000 and
  // in_flight 1024, all 1000 start at once; with in_flight 0, one at a time.
  for (std::size_t i = 0; i < std::min(count, std::max<std::size_t>(in_flight, 1)); ++i) connect_next();
}

void rendezvous::connect_next() {
  link_ptr agent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (to_connect_ == 0) return;
    --to_connect_;
    agent = std::make_shared<link>(loop_);
    agents_.push_back(agent);
  }
  agent->set_handler(this);
  const tcp::endpoint target(boost::asio::ip::address_v4::loopback(), target_);
  agent->socket().async_connect(target, [this, agent](const boost::system::error_code& error) {
    // A failed connect counts as lost and still frees its slot for the next agent.
    if (error) return on_negotiated(false);
    boost::system::error_code ignored;
    if (no_delay_) agent->socket().set_option(tcp::no_delay(true), ignored);
    agent->start_reading();
  });
}

void rendezvous::on_negotiated(bool authorised) {
  // Every outcome connects the next agent, so the plan drains even when agents fail.
  ++(authorised ? ready_ : lost_);
  connect_next();
}

session_ptr rendezvous::find(unsigned id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? session_ptr() : found->second;
}

std::size_t rendezvous::failures() const {
  std::size_t failed = 0;
  // sessions() is sorted by id, so the failure printed is the lowest-numbered one.
  for (const session_ptr& one : sessions()) {
    if (!one->failed()) continue;
    if (failed++ == 0) std::fprintf(stderr, "bench_agents: %s\n", one->failure().c_str());
  }
  return failed;
}

std::vector<session_ptr> rendezvous::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<session_ptr> all(sessions_.size());
  std::size_t i = 0;
  for (const auto& entry : sessions_) all[i++] = entry.second;
  std::sort(all.begin(), all.end(), [](const session_ptr& a, const session_ptr& b) { return a->id() < b->id(); });
  return all;
}

void rendezvous::next_round() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : sessions_) {
    // retired_ is set before the closes, so on_closed ignores them instead of failing the session.
    entry.second->retired_ = true;
    entry.second->server()->close();
    if (entry.second->agent()) entry.second->agent()->close();
    retired_.push_back(std::move(entry.second));
  }
  sessions_.clear();
  for (const link_ptr& agent : agents_) agent->close();
  ready_ = 0;
  lost_ = 0;
}

void rendezvous::on_command(link& from, const command_view& command) {
  if (command.name == "PROTOCOL") return;
  if (command.name != "CHALLENGE") throw wire_error("the agent got " + std::string(command.name) + " first");
  // The id in the CHALLENGE is the one the server end was accepted under, which pairs this agent
  // with that session.
  const session_ptr joined = find(static_cast<unsigned>(number_of(command.params)));
  if (!joined) throw wire_error("a CHALLENGE that no server end sent");
  joined->join_agent(from.shared_from_this());
}

// The proxy closes the server end too, and that session's failure counts the loss.
void rendezvous::on_closed(link&, const std::string&) {}

// Polls every millisecond. done() is read once more after the deadline, so a result that lands at
// the last moment still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::duration<double> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

}  // namespace bench::agents
