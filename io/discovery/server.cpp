/*
 * Starts a discovery responder for one descriptor. The server name is recoded to UTF-8 and bound
 * into a handler that decides whether a request names this server. A responder of the descriptor's
 * endpoint kind is then made with that handler and set listening.
 */
#include "io/discovery/server.h"

#include <boost/bind/bind.hpp>
#include <boost/variant/apply_visitor.hpp>

#include "io/discovery/server_impl.h"
#include "kern/text.h"

namespace io::discovery {

namespace {

constexpr unsigned ansi_code_page = 0;
constexpr unsigned utf8_code_page = 65001;

// Only ASCII letters fold, as in the classic locale: other bytes of a UTF-8 name must match exactly.
char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// An empty request matches any server; otherwise the lengths must agree and the bytes must match,
// with only ASCII case ignored. On a match the answer is this server's name: a request "srv"
// against the name "SRV" answers "SRV".
bool match_server_name(const std::string& name, boost::iterator_range<const char*> request, std::vector<char>& answer) {
  if (!request.empty()) {
    if (static_cast<std::size_t>(request.size()) != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (ascii_upper(request[i]) != ascii_upper(name[i])) return false;
    }
  }
  answer.assign(name.begin(), name.end());
  return true;
}

boost::shared_ptr<server> server::create(boost::asio::io_context& loop, const discovery_descriptor_variant& descriptor,
                                         const char* server_name,
                                         const boost::asio::ip::address_v4& multicast_interface) {
  TRACE_FRAME();
  std::string utf8_name;
  // A null name becomes empty, so such a server answers only empty requests.
  recode_string(utf8_name, server_name ? server_name : "", ansi_code_page, utf8_code_page);
  using namespace boost::placeholders;
  const request_handler handler = boost::bind(&match_server_name, utf8_name, _1, _2);

  return boost::apply_visitor(
      [&](const auto& part) -> boost::shared_ptr<server> {
        using endpoint_type = std::decay_t<decltype(part.endpoint)>;
        auto responder =
            boost::make_shared<server_impl<endpoint_type>>(loop, part.endpoint, part.multicast_group, handler,
                                                          multicast_interface);
        responder->listen();
        return responder;
      },
      descriptor);
}

}  // namespace io::discovery
