/*
 * Checks parse_client_spec, which turns a "word/address" spec into a list of endpoints of one
 * protocol kind, filling missing host, port and other parts from per-protocol defaults. Each case
 * goes through parsed, whose text is either the endpoints' texts joined by blanks or an "error:
 * ..." text as the expectations show. Cases cover IPv4 and IPv6 over tcp and udp, IPX and SPX, and
 * the two NetBIOS kinds, in accepted and refused forms. Some cases reach the system resolver, so
 * their error text ends in the resolver's reason.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/io_context.hpp>
#include <boost/variant/get.hpp>
#include <string>
#include <vector>

#include "io/detail/spec_parser.h"
#include "tests/io_detail/outcome.h"

using io_detail_test::bad_number;
using io_detail_test::outcome_of;

namespace {

// expected is either the joined endpoint texts or the error text.
struct spec_case {
  const char* spec;
  std::string expected;
};

// The endpoint texts of the result joined by blanks.
std::string parsed(boost::asio::io_context& service, const std::string& spec) {
  // Each endpoint after the first is preceded by exactly one blank.
  return outcome_of([&] {
    std::string texts;
    for (const io::endpoint_variant& endpoint : io::parse_client_spec(service, spec)) {
      if (!texts.empty()) texts += ' ';
      texts += io::detail::to_string(endpoint);
    }
    return texts;
  });
}

void expect_cases(const std::vector<spec_case>& cases) {
  boost::asio::io_context service;
  for (const auto& c : cases) EXPECT_EQ(c.expected, parsed(service, c.spec)) << "spec '" << c.spec << "'";
}

// A failed getifaddrs counts as no address, so the dependent test is skipped rather than failing.
bool has_configured_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && !(entry->ifa_flags & IFF_LOOPBACK)) found = true;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

TEST(client_spec, ip_addresses_take_missing_parts_from_the_protocol_defaults) {
  expect_cases({
      {"", "tcp/127.0.0.1:2193"},
      {"tcp/", "tcp/127.0.0.1:2193"},
      {"10.0.0.1", "tcp/10.0.0.1:2193"},
      {"10.0.0.1:80", "tcp/10.0.0.1:80"},
      {"tcp/10.0.0.1:80", "tcp/10.0.0.1:80"},
      {"tcp/:80", "tcp/127.0.0.1:80"},
      {"tcp/10.0.0.1:", "tcp/10.0.0.1:2193"},
      {"tcp/10.0.0.1:0080", "tcp/10.0.0.1:80"},
      {"tcp/10.0.0.1:65535", "tcp/10.0.0.1:65535"},
      {"tcp/10.0.0.1:80:junk", "tcp/10.0.0.1:80"},
      // Without brackets an IPv6 address is cut at its first colon: both fields are empty.
      {"tcp/::1", "tcp/127.0.0.1:2193"},
      {"tcp/[]", "tcp/[::1]:2193"},
      {"tcp/[]:", "tcp/[::1]:2193"},
      {"tcp/[::1]", "tcp/[::1]:2193"},
      {"[::1]:8080", "tcp/[::1]:8080"},
      {"tcp/[2001:db8::7]:1", "tcp/[2001:db8::7]:1"},
      {"tcp/[fe80::1%lo]:9", "tcp/[fe80::1%lo]:9"},
      {"tcp/127.0.0.1:http", "tcp/127.0.0.1:80"},
      {"udp/", "udp/231.0.0.1:2193"},
      {"udp/:7", "udp/231.0.0.1:7"},
      {"udp/10.0.0.255:9", "udp/10.0.0.255:9"},
      {"udp/[]", "udp/[ff18::e700:1]:2193"},
      {"udp/[]:7", "udp/[ff18::e700:1]:7"},
      {"udp/[ff02::1]", "udp/[ff02::1]:2193"},
  });
}

// SPX defaults its node to 000000000001 and IPX to ffffffffffff, both on net 00000000 and socket
// 2371, printed in lower case. NetBIOS prints name:port:third field, with port 23 and third field
// 0 by default and the field's sign kept.
TEST(client_spec, ipx_and_netbios_addresses_take_missing_parts_from_the_protocol_defaults) {
  expect_cases({
      {"spx/", "spx/00000000.000000000001:2371"},
      {"ipx/", "ipx/00000000.ffffffffffff:2371"},
      {"spx/.FFFFFFFFFFFF", "spx/00000000.ffffffffffff:2371"},
      {"spx/00000001", "spx/00000001.000000000001:2371"},
      {"ipx/00000001", "ipx/00000001.ffffffffffff:2371"},
      {"spx/:5", "spx/00000000.000000000001:5"},
      {"spx/:0", "spx/00000000.000000000001:0"},
      {"ipx/DeadBeef.0a0B0c0D0e0F:65535", "ipx/deadbeef.0a0b0c0d0e0f:65535"},
      {"spx/00000001.000000000002:2400:junk", "spx/00000001.000000000002:2400"},
      {"nbs/", "nbs/velmo:23:0"},
      {"nbd/", "nbd/velmo:23:0"},
      {"nbs/srv", "nbs/srv:23:0"},
      {"nbs/:30", "nbs/velmo:30:0"},
      {"nbs/srv::2", "nbs/srv:23:2"},
      {"nbd/x::-3", "nbd/x:23:-3"},
      {"nbd/ABCDEFGHIJKLMNO:255:1", "nbd/ABCDEFGHIJKLMNO:255:1"},
      {"nbs/x:0", "nbs/x:0:0"},
      // Only the first "/" separates the word.
      {"nbs/srv/1", "nbs/srv/1:23:0"},
      {"nbs/x::-2147483648", "nbs/x:23:-2147483648"},
  });
}

// The word is everything before the first slash, compared case-sensitively with blanks kept; the
// error echoes it verbatim, so " tcp" shows as two blanks.
TEST(client_spec, protocol_words_are_exact_and_blanks_separate_nothing) {
  expect_cases({
      {"/", "error: unknown protocol name "},
      {"/10.0.0.1", "error: unknown protocol name "},
      {"TCP/10.0.0.1", "error: unknown protocol name TCP"},
      {" tcp/10.0.0.1", "error: unknown protocol name  tcp"},
      {"tcp /10.0.0.1", "error: unknown protocol name tcp "},
      {"tcpx/10.0.0.1", "error: unknown protocol name tcpx"},
      {"tc/10.0.0.1", "error: unknown protocol name tc"},
      {"10.0.0.1:2193 tcp/10.0.0.2:2193", "error: unknown protocol name 10.0.0.1:2193 tcp"},
      // Two specs in one text are one tcp address whose port text is "2193 udp/231.0.0.1".
      {"tcp/10.0.0.1:2193 udp/231.0.0.1:2193",
       "error: failure on resolve 10.0.0.1:2193 udp/231.0.0.1 because of Service not found"},
  });
}

// A bracketed host must be closed and followed directly by a colon or nothing; ports not read as
// plain numbers reach the resolver as service names and fail there.
TEST(client_spec, refused_ip_addresses_and_ports) {
  expect_cases({
      {"tcp/[::1", "error: there is no trailing bracket in ipv6 spec"},
      {"udp/[", "error: there is no trailing bracket in ipv6 spec"},
      {"tcp/[::1]x", "error: there is no separator between name and port in ipv6 spec"},
      {"tcp/[::1] :80", "error: there is no separator between name and port in ipv6 spec"},
      // The system resolver would wrap these into some other port.
      {"tcp/10.0.0.1:65536", "error: failure on resolve 10.0.0.1:65536 because of Service not found"},
      {"tcp/10.0.0.1:4294967376", "error: failure on resolve 10.0.0.1:4294967376 because of Service not found"},
      {"tcp/10.0.0.1:-1", "error: failure on resolve 10.0.0.1:-1 because of Service not found"},
      {"tcp/10.0.0.1:+80", "error: failure on resolve 10.0.0.1:+80 because of Service not found"},
      {"tcp/10.0.0.1: 80", "error: failure on resolve 10.0.0.1: 80 because of Service not found"},
      {"udp/[::1]:80x", "error: failure on resolve ::1:80x because of Service not found"},
      {"tcp/127.0.0.1:no-such-service",
       "error: failure on resolve 127.0.0.1:no-such-service because of Service not found"},
  });
}

// The IPX net must be exactly 8 hex digits and the node exactly 12, each digit checked; socket and
// NetBIOS numbers use the strict decimal parser, so signed, blank-led or out-of-range values give
// bad_number. Names over 15 characters and ports over 255 have their own messages.
TEST(client_spec, refused_ipx_and_netbios_addresses) {
  expect_cases({
      {"spx/0000001.000000000001", "error: invalid IPX net format"},
      {"spx/000000001.000000000001", "error: invalid IPX net format"},
      {"spx/0000000g.000000000001", "error: invalid hexadecimal"},
      {"spx/00000000.00000000001", "error: invalid IPX node format"},
      {"ipx/00000000.00000000000g", "error: invalid hexadecimal"},
      // A blank or a sign is no hexadecimal digit, though strtoul would let it pass.
      {"spx/ 0000000.000000000001", "error: invalid hexadecimal"},
      {"spx/+f000000.000000000001", "error: invalid hexadecimal"},
      {"ipx/-1000000.000000000001", "error: invalid hexadecimal"},
      // The network is read before the node, the node before the socket.
      {"spx/0.0:x", "error: invalid IPX net format"},
      {"spx/00000000.0:x", "error: invalid IPX node format"},
      {"spx/00000000.000000000001:x", bad_number},
      {"spx/00000000.000000000001:65536", bad_number},
      {"spx/:-1", bad_number},
      {"spx/:+5", bad_number},
      {"ipx/: 5", bad_number},
      {"nbs/ABCDEFGHIJKLMNOP", "error: too long netbios name"},
      {"nbs/x:256", "error: invalid netbios port number"},
      {"nbs/x:4294967296", bad_number},
      {"nbs/x:-1", bad_number},
      {"nbd/x:x", bad_number},
      {"nbd/x:23:y", bad_number},
      {"nbd/x:23: 1", bad_number},
  });
}

TEST(client_spec, netbios_name_keeps_case_and_blanks) {
  boost::asio::io_context service;
  // The name keeps its case and blank and is padded with blanks to 15 bytes; byte 15 holds port
  // 30, and the third field 4 is stored as protocol number -4.
  const io::endpoint_list list = io::parse_client_spec(service, "nbs/My Pc:30:4");
  ASSERT_EQ(1u, list.size());
  const auto& endpoint = boost::get<io::detail::netbios::nbs::endpoint>(list[0]);
  EXPECT_EQ(std::string("My Pc          ", 15), std::string(endpoint.address().snb_name, 15));
  EXPECT_EQ(30, endpoint.address().snb_name[15]);
  EXPECT_EQ(-4, endpoint.protocol_number());
}

TEST(client_spec, every_word_gives_its_own_kind) {
  boost::asio::io_context service;
  // which() is the index of the variant alternative; the empty spec gives tcp's index 0.
  const std::vector<std::pair<std::string, int>> cases = {{"", 0},     {"tcp/", 0}, {"spx/", 1}, {"nbs/", 2},
                                                          {"udp/", 3}, {"ipx/", 4}, {"nbd/", 5}};
  for (const auto& c : cases) {
    const io::endpoint_list list = io::parse_client_spec(service, c.first);
    ASSERT_EQ(1u, list.size()) << c.first;
    EXPECT_EQ(c.second, list[0].which()) << c.first;
  }
}

TEST(client_spec, bracketed_ipv4_host_goes_to_the_resolver_as_ipv6) {
  boost::asio::io_context service;
  const std::string result = parsed(service, "tcp/[10.0.0.1]");
  // Only the start is checked: the reason after it is the system resolver's text.
  EXPECT_EQ(0u, result.rfind("error: failure on resolve 10.0.0.1:2193 because of ", 0)) << result;
}

TEST(client_spec, localhost_resolves_to_loopback) {
  // The resolver is asked with AI_ADDRCONFIG, which ignores loopback-only hosts' addresses.
  if (!has_configured_ipv4()) GTEST_SKIP() << "no non-loopback IPv4 address configured";
  boost::asio::io_context service;
  const std::vector<std::pair<std::string, unsigned short>> cases = {
      {"localhost", 2193}, {"tcp/localhost:80", 80}, {"udp/localhost", 2193}};
  for (const auto& c : cases) {
    const io::endpoint_list list = io::parse_client_spec(service, c.first);
    ASSERT_FALSE(list.empty()) << c.first;
    // Each resolved endpoint must be a 127. address of the spec's kind carrying the requested or
    // default port.
    for (const io::endpoint_variant& endpoint : list) {
      const std::string text = io::detail::to_string(endpoint);
      const std::string kind = c.first.rfind("udp/", 0) == 0 ? "udp/" : "tcp/";
      EXPECT_EQ(0u, text.rfind(kind + "127.", 0)) << c.first << " gave " << text;
      EXPECT_EQ(":" + std::to_string(c.second), text.substr(text.rfind(':'))) << c.first << " gave " << text;
    }
  }
}
