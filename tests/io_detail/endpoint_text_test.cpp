/*
 * Checks the text form of every endpoint kind: a kind word, a slash, then the address. Each case
 * pairs an endpoint held in the general variant with the exact text it must print. A second test
 * checks that the per-type overload, the stream-only variant and the bare IPX address formatter
 * all agree with that text.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <climits>
#include <string>
#include <vector>

#include "io/detail/endpoint_variant.h"
#include "tests/io_detail/addresses.h"

using io_detail_test::ipx_address;
using io_detail_test::nb_address;
using spx_endpoint = io::detail::ipx::spx::endpoint;
using ipx_endpoint = io::detail::ipx::ipx::endpoint;
using nbs_endpoint = io::detail::netbios::nbs::endpoint;
using nbd_endpoint = io::detail::netbios::nbd::endpoint;
using tcp_endpoint = boost::asio::ip::tcp::endpoint;
using udp_endpoint = boost::asio::ip::udp::endpoint;

namespace {

boost::asio::ip::address ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

// One row: an endpoint in the general variant and the exact text it must print as.
struct text_case {
  io::endpoint_variant endpoint;
  const char* text;
};

}  // namespace

TEST(endpoint_text, every_kind_prints_its_word_and_address) {
  // IPv6 addresses print in brackets, and an embedded IPv4 tail prints as hex groups. IPX digits
  // print in lower case whatever case they were given in. A NetBIOS name is cut at its first space
  // or NUL byte. The last NetBIOS field prints the negated protocol number, so -3 gives 3, 2 gives
  // -2, and INT_MIN still prints as -2147483648.
  const std::vector<text_case> cases = {
      {tcp_endpoint(ip("127.0.0.1"), 2193), "tcp/127.0.0.1:2193"},
      {tcp_endpoint(ip("::1"), 2193), "tcp/[::1]:2193"},
      {udp_endpoint(ip("231.0.0.1"), 2193), "udp/231.0.0.1:2193"},
      {udp_endpoint(ip("ff18::231.0.0.1"), 2193), "udp/[ff18::e700:1]:2193"},
      {spx_endpoint(), "spx/00000000.000000000000:2371"},
      {ipx_endpoint(), "ipx/00000000.000000000000:2371"},
      {ipx_endpoint(ipx_address("00000000", "FFFFFFFFFFFF", 2371)), "ipx/00000000.ffffffffffff:2371"},
      {spx_endpoint(ipx_address("DEADbeef", "0A0b0C0d0E0f", 0)), "spx/deadbeef.0a0b0c0d0e0f:0"},
      {ipx_endpoint(ipx_address("00000001", "000000000002", 65535)), "ipx/00000001.000000000002:65535"},
      {nbs_endpoint(), "nbs/velmo:23:0"},
      {nbd_endpoint(), "nbd/velmo:23:0"},
      {nbs_endpoint(nb_address("ABCDEFGHIJKLMNO", 23), 0), "nbs/ABCDEFGHIJKLMNO:23:0"},
      {nbs_endpoint(nb_address("MY PC", 23), 0), "nbs/MY:23:0"},
      {nbs_endpoint(nb_address(std::string("ab\0cd", 5), 23), 0), "nbs/ab:23:0"},
      {nbd_endpoint(nb_address("srv", 200), 0), "nbd/srv:200:0"},
      {nbd_endpoint(nb_address("srv", 255), 0), "nbd/srv:255:0"},
      {nbs_endpoint(nb_address("srv", 0), -3), "nbs/srv:0:3"},
      {nbd_endpoint(nb_address("srv", 1), 2), "nbd/srv:1:-2"},
      {nbs_endpoint(nb_address("srv", 1), INT_MIN), "nbs/srv:1:-2147483648"},
      {nbs_endpoint(nb_address("*31999", 0), 0), "nbs/*31999:0:0"},
  };
  // Texts are compared through the variant overload only, so each alternative must dispatch to its
  // own printer.
  for (const auto& c : cases) EXPECT_EQ(c.text, io::detail::to_string(c.endpoint));
}

TEST(endpoint_text, direct_overloads_and_stream_variant_agree) {
  const nbs_endpoint nbs(nb_address("srv", 30), -1);
  EXPECT_EQ("nbs/srv:30:1", io::detail::to_string(nbs));
  EXPECT_EQ("nbs/srv:30:1", io::detail::to_string(io::stream_endpoint_variant(nbs)));
  EXPECT_EQ("spx/00000000.000000000000:2371", io::detail::to_string(io::stream_endpoint_variant(spx_endpoint())));

  // format_address appends to what the string already holds and writes no kind word, so the "at "
  // prefix must survive in front of the bare address.
  std::string out = "at ";
  io::detail::ipx::format_address(ipx_endpoint(), out);
  EXPECT_EQ("at 00000000.000000000000:2371", out);
}
