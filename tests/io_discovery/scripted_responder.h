#pragma once

#include <netinet/in.h>

#include <atomic>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace discovery_test {

// A stand-in discovery responder on its own thread: counts the requests it hears and answers them as scripted.
template <typename Protocol>
class scripted_responder {
 public:
  using endpoint_type = typename Protocol::endpoint;

  struct script {
    // The first request (counted from 1) that gets answers; earlier ones are heard and ignored.
    unsigned answer_from = 1;
    // Sent back one after the other for each answered request; none keeps the responder silent.
    std::vector<std::string> answers{"velmo"};
  };

  scripted_responder(const endpoint_type& bind_at, script plan) : plan_(std::move(plan)), socket_(loop_) {
    socket_.open(bind_at.protocol());
    // Only for a port named in advance: on Linux two datagram sockets that both allow reuse may be handed the same
    // free port, and a responder of a test running beside this one would then hear this one's requests.
    if (reinterpret_cast<const sockaddr_in*>(bind_at.data())->sin_port != 0)
      socket_.set_option(boost::asio::socket_base::reuse_address(true));
    socket_.bind(bind_at);
    local_ = socket_.local_endpoint();
    receive();
    thread_ = std::thread([this] { loop_.run(); });
  }

  ~scripted_responder() {
    loop_.stop();
    thread_.join();
  }

  const endpoint_type& local_endpoint() const { return local_; }
  unsigned requests() const { return requests_; }
  std::vector<std::string> request_texts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& error, std::size_t size) {
                                 if (error) return;
                                 {
                                   std::lock_guard<std::mutex> guard(mutex_);
                                   texts_.emplace_back(buffer_, size);
                                 }
                                 if (++requests_ >= plan_.answer_from) {
                                   for (const std::string& answer : plan_.answers) {
                                     boost::system::error_code ignored;
                                     socket_.send_to(boost::asio::buffer(answer), sender_, 0, ignored);
                                   }
                                 }
                                 receive();
                               });
  }

  script plan_;
  boost::asio::io_context loop_;
  boost::asio::basic_datagram_socket<Protocol> socket_;
  endpoint_type local_;
  endpoint_type sender_;
  char buffer_[1024];
  std::atomic<unsigned> requests_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::thread thread_;
};

}  // namespace discovery_test
