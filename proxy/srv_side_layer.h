#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/progress_clock.h"
#include "io/proto/app_layer_base.h"
#include "io/proto/async_cmd.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/text_protocol_layer_options.h"
#include "io/request_queue.h"
#include "io/strand.h"
#include "proxy/cache_types.h"
#include "proxy/srv_side_events.h"

namespace boost {
namespace statechart {
class event_base;
}
}  // namespace boost

class proxy_connection_t;
// Defined by the tests, which look at the machine's state.
struct srv_side_test_access;

namespace srv_side {

class download_context_t;

// The top of a server link's stack: the server's commands go to the handlers of this side, and a state machine
// follows the link through the negotiation. The machine decides through which forwarder a relayed command reaches
// the agent, switches the server link to compression or raw relaying when authorisation succeeds, and runs the
// downloads of update files one at a time. What the agent side relays to the server goes out here.
class layer_t : public io::proto::app_layer_base<layer_t>, public boost::enable_shared_from_this<layer_t> {
 public:
  typedef io::proto::params_range params_range;
  typedef srv_side::readiness_t readiness_t;
  typedef srv_side::forward_kind forward_kind;

  // The machine and its vocabulary; defined in srv_side_machine.h.
  struct machine_t;
  struct ev_connected_t;
  struct ev_disconnected_t;
  struct ev_negotiation_cmd_t;
  struct ev_authorize_ok_t;
  struct ev_switch_raw_t;
  struct ev_non_negotiation_cmd_t;
  struct ev_agent_raw_t;
  struct ev_download_update_request_t;
  struct ev_download_done_t;
  struct st_disconnected_t;
  struct st_connected_t;
  struct st_wait_authorize_t;
  struct st_ready_init_t;
  struct st_ready_t;
  struct st_ready_raw_t;
  struct st_ready_update_in_progress_t;

  // The server link has no idle timeout, whatever the options say.
  static boost::shared_ptr<layer_t> create(boost::asio::io_context& io_service,
                                           const boost::weak_ptr<proxy_connection_t>& owner,
                                           const io::proto::text_protocol_layer_options& options,
                                           const io::strand_ptr& strand = io::strand_ptr());
  ~layer_t() override;
  // Made by create only: the key is the base's.
  layer_t(make_key, boost::asio::io_context& io_service, const boost::weak_ptr<proxy_connection_t>& owner,
          const io::proto::text_protocol_layer_options& options, const io::strand_ptr& strand);

  static constexpr const char* log_tag = "[Layer/SrvSide]";

  // A running download that receives no body byte for this long ends as failed: at once when no answer streams,
  // else (abandoned) with the end of that answer; an abandoned answer silent as long again drops the link. The rest of
  // a given-back answer (give_back_behind_stream) is held to the same time, failing nothing. Only time after the
  // download's requests have left the proxy counts (download_request_out).
  static constexpr std::chrono::seconds download_stall_time{120};

  // Empty once the proxy connection is gone.
  boost::shared_ptr<proxy_connection_t> owner() const;
  const boost::posix_time::time_duration& download_alive_period() const { return download_alive_period_; }
  // Before the first download starts; tests shorten it.
  void set_download_stall_time(std::chrono::steady_clock::duration stall_time) {
    download_stall_time_ = stall_time_t(io::watch_milliseconds(stall_time));
  }

  // Before any traffic: where this side's handlers and the link's own events go; none drops them.
  void set_events(const boost::weak_ptr<pair_events_iface>& events) { events_ = events; }
  // Empty once the listener is gone.
  boost::shared_ptr<pair_events_iface> events() const { return events_.lock(); }
  // A relayed command on to the agent the way kind says.
  void forward_to_agent(forward_kind kind, const std::string& name, bool has_body, const params_range& params,
                        std::vector<char>&& body, io::proto::body_charge_t charge);
  // What is left of a relayed command whose body streamed, on to the agent the way kind says.
  void forward_built_to_agent(forward_kind kind, io::request_queue&& command);

  // Drives the machine on the link's strand, which makes it one event at a time per connection: the event and every
  // event it queues are processed, then the forwarder the machine selected is read. Commands the event retires are
  // finished (done, release) after that. An event raised while one is processed is queued behind it and the
  // forwarder selected so far is returned.
  forward_kind process_event(const boost::statechart::event_base& event);
  // An agent's "INSTALL" or "INSTALLEX" was relayed: the server link turns raw too, in whatever state the
  // negotiation was, since the agent's raw bytes can only pass unframed. Between the server's commands that happens
  // before this returns true. Inside one, or while a download waits for its answer (the server sends it before it
  // reads the installation), it happens at the end of that command or answer, a download ending as failed there:
  // until then forward_raw holds the agent's bytes and nothing of the proxy's goes out, and switched runs once the
  // link is raw. The server's orderly end inside that command or answer takes the switch at once, as it is the last
  // boundary the link will see; a loss of the link drops what was held.
  bool process_agent_raw(boost::function<void()> switched = boost::function<void()>());
  // On the strand: a switch waits for the end of the server's command under way.
  bool agent_raw_pending() const { return agent_raw_pending_; }
  // The agent's installation has begun to stream to the server: its end turns the link raw, so a download request
  // sent from here on would only wait behind it to be dropped. The downloads waiting on the link go back.
  void announce_installation();
  // The agent's end is passed on: the link's output ends behind what was sent before it, and the downloads the link
  // can no longer carry go back.
  void end_output();
  // On the strand: a request of the proxy's can still leave on the link: its output has not ended and is framed.
  bool requests_can_leave() const { return !output_ended_ && !text_layer->raw(); }
  // On the strand: the one rule of downloads: the link can carry a download's next request (its first, or a range
  // acknowledgement) and the answer to it. Not once its output ended (the agent's end), its input ended (the
  // server's end), it turns raw or installs, or its agent holds it. The moment this turns false, every download
  // waiting on the link goes back, and the one in flight as soon as its next request could not leave or its answer
  // could not come (settle_downloads).
  bool carries_downloads() const {
    return requests_can_leave() && !input_ended_ && !server_end_arrived_ && !agent_raw_pending_ &&
           !installation_announced_ && !held_for_agent();
  }
  // On the strand: the server's end has reached the link's socket, read or not. No request of ours starts behind it:
  // the server could never read it, and its end is no failure of that request's.
  bool server_end_arrived();
  // On the strand: the server let a download stall on this link. The link's requesters are served by other links
  // first from then on, and by this one only when no other link takes their files.
  bool let_download_stall() const { return let_download_stall_; }
  // On the strand, as the pair ends by the proxy's decision or its agent's: every download waiting on the link goes
  // back, and so does the one in flight unless its server failed it first; none counts for the back-off.
  void pair_ends();
  // On the strand, by the machine: a download's state is left; one that ended neither served nor counted against its
  // server went back to the cache, and says so unless it did as it went.
  void download_ended(const download_context_t& download);
  // No download waits for an answer the server sends before it reads the agent's installation.
  bool switch_due() const;
  // Whether the command forwarded that way turns the agent link raw behind it.
  static bool switches_raw(forward_kind kind) { return kind == forward_kind::disable_parser; }
  // Any thread; it only posts. The machine sends the command's request once the link is ready and no other
  // download runs; until then it waits. It is dropped, without done, on a link that went raw or is gone.
  void post_download_update_request(const boost::shared_ptr<io::proto::async_cmd>& cmd);
  // On the strand: the download whose answer is awaited; empty when none runs.
  boost::shared_ptr<download_context_t> running_download() const;
  // On the strand: the running download was called stalled while its answer streams; the link is held by it.
  bool answer_stalled() const;
  // On the strand: what the machine's state says about downloads.
  readiness_t readiness() const;
  // By the machine, on the strand: a download started or ended; a started one is watched for silence.
  void watch_download(const boost::shared_ptr<download_context_t>& download);
  void unwatch_download();
  // On the strand: a request of download (its "ARQ_UPDATE", an "ACK_RANGE") is about to go out, built with the
  // completion returned. Until every such request has been written to the socket, the download's stall clock stands
  // still: time a request of ours waits inside the proxy is never the server's.
  io::request_queue::callback_type download_request_out(const boost::shared_ptr<download_context_t>& download);
  // On the strand, as a range of download is in and more is to come: when its acknowledgement would wait behind a
  // command the agent streams into the link, the download is given back (its files missing again at once, with no
  // back-off) and ends with the answer the server still owes, whose bytes are dropped and whose ranges are still
  // acknowledged. A rest of that answer silent for the stall time ends it, failing nothing: between ranges the link
  // fetches again, inside one it is dropped.
  void give_back_behind_stream(const boost::shared_ptr<download_context_t>& download);
  // On the strand: the running download goes back: its files are missing again at once, with no back-off, for
  // another link to fetch; the answer under way, if any, still runs to its end on this link. Logged once.
  void give_back(const boost::shared_ptr<download_context_t>& download);
  // On the strand: the agent holds the link: a command of its streams into it, or the answer of a download given back
  // for one is still due. Meanwhile the link fetches nothing for its requests: the downloads waiting for the one in
  // flight go back as the hold begins, and one handed to it meanwhile goes back as it comes.
  bool held_for_agent() const;
  // On the strand: a download request of the machine's goes unstarted, without done: its files are missing again at
  // once, with no back-off, for another link to fetch.
  void give_back_unstarted(const boost::shared_ptr<io::proto::async_cmd>& cmd);
  // On the strand, by the machine: a download waits for the one in flight, in order; and the waiting ones, taken.
  void queue_download(const boost::shared_ptr<io::proto::async_cmd>& cmd);
  std::vector<boost::shared_ptr<io::proto::async_cmd>> take_waiting_downloads();
  // To the server: a command the agent side rebuilt, numbered here.
  void forward(io::request_queue&& command);
  // Raw bytes relayed from the agent; held while the server's command under way ends before the agent's switch.
  void forward_raw(io::request_queue&& data);
  // The keep-alive sender of a download answer.
  void send(access_tag_t, io::request_queue data);
  // With compression agreed: the server link's filters both ways, from the next byte on.
  void enable_filters();

  void on_connected(const boost::system::error_code& code) override;
  void on_disconnected() override;
  void on_stream_in(bool streaming) override;
  void pass_raw(io::request_queue&& data) override;
  void pass_backlog(bool over) override;
  void pass_end(link_end end) override;
  // A pending switch is taken right behind the command, however its handler ended.
  void on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                  const params_range& params, std::vector<char>& body) override;

 private:
  friend class io::proto::app_layer_base<layer_t>;
  friend struct ::srv_side_test_access;

  struct stall_watch_t;

  // The watched download's body bytes are looked at a few times per stall time.
  void arm_stall_check(std::chrono::steady_clock::duration after);
  void on_stall_check();
  void on_download_stalled(const boost::shared_ptr<download_context_t>& download);
  // The server let a download stall: the requesters hear it first, so that the cache hands what waited here to other
  // links, and then the downloads waiting on the link go back.
  void note_download_stall();
  // The rest of the answer of a download given back is silent for the stall time.
  void on_given_back_answer_stalled(const boost::shared_ptr<download_context_t>& download);
  // A stalled download that no answer streams into ends now, or at the agent's pending switch.
  void end_stalled_download(const boost::shared_ptr<download_context_t>& download);
  // The completion of a request download_request_out counted; sent is false for one the link dropped unwritten,
  // which starts no clock.
  void on_download_request_left(download_context_t& download, bool sent);
  // Tells the listener when held_for_agent changed since it was last told; a hold that begins gives back the
  // downloads waiting on the link.
  void raise_agent_hold();
  // Whenever the link may have stopped carrying downloads: the waiting ones go back at once, and the one in flight
  // ends when no answer can come any more (the server's end): as the server's failure when it owed that answer to a
  // requester still there, else given back. One in flight whose next request cannot leave ends at its range's end
  // (cmd_srs_update_t).
  void settle_downloads();
  void end_download_without_answer(const boost::shared_ptr<download_context_t>& download);
  void take_agent_raw();

  const boost::weak_ptr<proxy_connection_t> weak_owner_;
  boost::weak_ptr<pair_events_iface> events_;
  const boost::posix_time::time_duration download_alive_period_;
  // Made with the first download: a link that never runs one holds no timer and no queue.
  std::unique_ptr<stall_watch_t> stall_watch_;
  stall_watch_t& stall_watch();
  // An event is being processed, so that one raised meanwhile queues instead of nesting.
  bool processing_ = false;
  // The readiness last raised.
  readiness_t readiness_ = readiness_t::pending;
  // An agent's switch to raw waits for the server's command under way; the agent's bytes meanwhile (at most what
  // one read brought, since the agent link is not read until then) and who hears the switch.
  bool agent_raw_pending_ = false;
  bool installation_announced_ = false;
  // The held_for_agent last raised.
  bool agent_hold_ = false;
  // The agent's end was passed on into the link; the server's end came out of it. Never cleared: a link is not
  // connected again once it was up.
  bool output_ended_ = false;
  bool input_ended_ = false;
  // Seen in the socket before it was read (server_end_arrived). Never cleared either.
  bool server_end_arrived_ = false;
  bool let_download_stall_ = false;
  // Milliseconds in 32 bits: the field fits beside the flags, which every server link saves a block step with.
  typedef std::chrono::duration<std::uint32_t, std::milli> stall_time_t;
  stall_time_t download_stall_time_ = download_stall_time;
  struct agent_raw_wait_t {
    io::request_queue held;
    boost::function<void()> taken;
  };
  // Made when a switch starts to wait: a link that never sees one holds neither.
  std::unique_ptr<agent_raw_wait_t> agent_raw_wait_;

  // The layer with its machine, made by create only (srv_side_layer.cpp): one block holds both.
  struct with_machine_t;
  // Touched on the strand only, through the calls above; the handlers reach it through their states.
  machine_t& machine();
  const machine_t& machine() const;
};

}  // namespace srv_side
