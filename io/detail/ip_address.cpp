/*
 * Turns client-spec address texts into lists of TCP or UDP endpoints. parse_tcp and parse_udp
 * split the text into host and port, through split_ipv6 in the bracket form, and fill each empty
 * part from the protocol's defaults. They then call resolve, which resolve_tcp and resolve_udp
 * also reach directly. resolve checks the port text itself and builds the endpoint without any
 * lookup when both host and port are numeric. Otherwise it asks the system resolver for the family
 * chosen by the ipv6 flag. Every failure, including a malformed bracket form, is thrown as
 * io::spec_parse_error.
 */
#include "io/detail/ip_address.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/optional.hpp>
#include <cstdint>

#include "io/detail/spec_parse_error.h"
#include "io/detail/text_fields.h"

namespace io::detail::ip {

namespace {

// Each member is a whole "host:port" default: plain serves the unbracketed form and bracket the
// form that begins with '['.
struct address_defaults {
  std::string_view plain;
  std::string_view bracket;
};

constexpr address_defaults tcp_defaults{"127.0.0.1:2193", "[::1]:2193"};
constexpr address_defaults udp_defaults{"231.0.0.1:2193", "[ff18::231.0.0.1]:2193"};

[[noreturn]] void throw_resolve_failure(const std::string& host, const std::string& port, const std::string& reason) {
  THROW_D_EXCEPTION(io::spec_parse_error, "failure on resolve %s:%s because of %s", host.c_str(), port.c_str(),
                    reason.c_str());
}

std::string error_text(const boost::system::error_code& error) {
  return error.message();
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A decimal port must fit 16 bits: the system resolver would wrap a larger one, and read a signed or blank-led text
// as a number too. Anything else must look like a service name.
boost::optional<std::uint16_t> read_port(const std::string& host, const std::string& text) {
  if (!text.empty() && is_digit(text[0])) {
    // Example: "2193" accumulates 2, 21, 219, 2193 and is returned. "70000" passes 0xFFFF at its
    // fifth digit and throws. Checking inside the loop keeps the 32-bit sum from growing on long
    // digit strings.
    std::uint32_t port = 0;
    for (char c : text) {
      if (!is_digit(c)) throw_resolve_failure(host, text, error_text(boost::asio::error::service_not_found));
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 0xFFFF) throw_resolve_failure(host, text, error_text(boost::asio::error::service_not_found));
    }
    return static_cast<std::uint16_t>(port);
  }
  // A text that starts with a letter and holds no NUL is left to the resolver as a service name;
  // boost::none signals that. An empty text, a leading sign or blank, or an embedded NUL throws
  // here.
  if (text.empty() || !is_letter(text[0]) || text.find('\0') != std::string::npos) {
    throw_resolve_failure(host, text, error_text(boost::asio::error::service_not_found));
  }
  return boost::none;
}

// Numeric hosts never reach the resolver: with AI_ADDRCONFIG it refuses them on a host that has only loopback.
boost::optional<boost::asio::ip::address> read_numeric_host(const std::string& host, bool ipv6) {
  boost::system::error_code error;
  boost::asio::ip::address address;
  // The family comes from the ipv6 flag alone. An IPv4 text in the bracket form, or an IPv6 text
  // without brackets, is therefore not numeric here and goes on to the resolver.
  if (ipv6) {
    address = boost::asio::ip::make_address_v6(host, error);
  } else {
    address = boost::asio::ip::make_address_v4(host, error);
  }
  // A parse error is not a failure: the host is then treated as a name to look up.
  if (error) return boost::none;
  return address;
}

template <typename Protocol>
std::vector<typename Protocol::endpoint> resolve(boost::asio::io_context& service, const std::string& host,
                                                 const std::string& port_text, bool ipv6) {
  // Rejected before anything else, so the resolver never sees a name cut short at the NUL. It is
  // reported as host_not_found.
  if (host.find('\0') != std::string::npos) {
    throw_resolve_failure(host, port_text, error_text(boost::asio::error::host_not_found));
  }
  boost::optional<std::uint16_t> port = read_port(host, port_text);
  boost::optional<boost::asio::ip::address> numeric_host = read_numeric_host(host, ipv6);
  if (numeric_host && port) return {typename Protocol::endpoint(*numeric_host, *port)};

  typename Protocol::resolver resolver(service);
  // For a numeric host, numeric_host means only the service name is looked up. For a name,
  // address_configured limits answers to families configured on this machine.
  auto flags = numeric_host ? Protocol::resolver::numeric_host : Protocol::resolver::address_configured;
  boost::system::error_code error;
  // The error_code overload keeps Asio from throwing its own exception, so the failure can be
  // rethrown as spec_parse_error with the host and port attached.
  auto results = resolver.resolve(ipv6 ? Protocol::v6() : Protocol::v4(), host, port_text, flags, error);
  if (error) throw_resolve_failure(host, port_text, error.message());

  std::vector<typename Protocol::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

template <typename Protocol>
std::vector<typename Protocol::endpoint> parse_address(boost::asio::io_context& service, std::string_view text,
                                                       const address_defaults& defaults) {
  // Only a leading '[' selects the bracket form. It also becomes the ipv6 flag, so the bracket
  // form always resolves as IPv6.
  bool bracket = !text.empty() && text[0] == '[';
  std::string_view host, port, default_host, default_port;
  if (bracket) {
    split_ipv6(text, host, port);
    split_ipv6(defaults.bracket, default_host, default_port);
  } else {
    // Plain form: field 0 around ':' is the host and field 1 the port. An empty text leaves both
    // empty, so both defaults apply.
    host = text_field(text, ':', 0);
    port = text_field(text, ':', 1);
    default_host = text_field(defaults.plain, ':', 0);
    default_port = text_field(defaults.plain, ':', 1);
  }
  // Host and port default separately. For TCP, "[]:80" gives host ::1 with port 80, and
  // "[fe80::1]" gives port 2193.
  if (host.empty()) host = default_host;
  if (port.empty()) port = default_port;
  return resolve<Protocol>(service, std::string(host), std::string(port), bracket);
}

}  // namespace

void split_ipv6(std::string_view text, std::string_view& host, std::string_view& port) {
  // The search starts after the '[' that the caller found at index 0. Example: "[::1]:2193" gives
  // close 4, host "::1" and port "2193".
  std::size_t close = text.find(']', 1);
  if (close == std::string_view::npos)
    THROW_D_EXCEPTION(io::spec_parse_error, "there is no trailing bracket in ipv6 spec");
  std::string_view rest = text.substr(close + 1);
  // Only the end of the text or ':' may follow ']'. "[::1]x" throws, while "[::1]" leaves the port
  // empty.
  if (!rest.empty() && rest[0] != ':') {
    THROW_D_EXCEPTION(io::spec_parse_error, "there is no separator between name and port in ipv6 spec");
  }
  host = text.substr(1, close - 1);
  port = rest.empty() ? rest : rest.substr(1);
}

std::vector<boost::asio::ip::tcp::endpoint> parse_tcp(boost::asio::io_context& service, std::string_view text) {
  return parse_address<boost::asio::ip::tcp>(service, text, tcp_defaults);
}

std::vector<boost::asio::ip::udp::endpoint> parse_udp(boost::asio::io_context& service, std::string_view text) {
  return parse_address<boost::asio::ip::udp>(service, text, udp_defaults);
}

std::vector<boost::asio::ip::tcp::endpoint> resolve_tcp(boost::asio::io_context& service, const std::string& host,
                                                        const std::string& port, bool ipv6) {
  return resolve<boost::asio::ip::tcp>(service, host, port, ipv6);
}

std::vector<boost::asio::ip::udp::endpoint> resolve_udp(boost::asio::io_context& service, const std::string& host,
                                                        const std::string& port, bool ipv6) {
  return resolve<boost::asio::ip::udp>(service, host, port, ipv6);
}

}  // namespace io::detail::ip
