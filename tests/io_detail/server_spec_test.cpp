/*
 * Drives parse_server_spec with spec strings and compares each outcome as one text. That text is
 * the described descriptor, "error: " plus the refusal text, or bad_number for a refused number. A
 * spec is a comma-separated list of clauses, each a word with a value in parentheses. The first
 * clause names the family (ip, ipx or netbios), and the rest set properties such as port, name,
 * discovery, multicast and lana. The tests cover clause cutting, exact words, each family's
 * defaults and refusals, the variant alternative each family yields, and the source file each
 * refusal comes from.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/variant/get.hpp>
#include <string>
#include <vector>

#include "io/detail/spec_parser.h"
#include "tests/io_detail/descriptor_text.h"
#include "tests/io_detail/outcome.h"

using io_detail_test::bad_number;
using io_detail_test::describe;
using io_detail_test::outcome_of;

namespace {

// expected is a std::string, so both bad_number and literal texts fit.
struct spec_case {
  const char* spec;
  std::string expected;
};

// outcome_of turns a refusal into text, so a wrong refusal fails one comparison instead of
// aborting the whole test.
std::string parsed(boost::asio::io_context& service, const std::string& spec) {
  return outcome_of([&] { return describe(io::parse_server_spec(service, spec)); });
}

// One io_context is shared by all cases of a test; naming the spec in the failure message
// identifies the case.
void expect_cases(const std::vector<spec_case>& cases) {
  boost::asio::io_context service;
  for (const auto& c : cases) EXPECT_EQ(c.expected, parsed(service, c.spec)) << "spec '" << c.spec << "'";
}

}  // namespace

// A clause needs a '(' followed later by a ')', so empty clauses from leading, trailing or doubled
// commas are refused. Spaces around words and values are trimmed but a tab is not. The value ends
// at the first ')', so "a(b)c" gives "a(b", and text after it is dropped. The error quotes the
// clause untrimmed, leading space included.
TEST(server_spec, clauses_are_cut_at_commas_and_need_both_braces) {
  expect_cases({
      {"", "error: empty server spec"},
      {"ip", "error: there is no opening or closing brace in clause 'ip'"},
      {"ip(", "error: there is no opening or closing brace in clause 'ip('"},
      {"ip)(", "error: there is no opening or closing brace in clause 'ip)('"},
      {"ip(10.0.0.1),", "error: there is no opening or closing brace in clause ''"},
      {"ip(10.0.0.1),,port(2194)", "error: there is no opening or closing brace in clause ''"},
      {",ip(10.0.0.1)", "error: there is no opening or closing brace in clause ''"},
      {"ip(), port 2194", "error: there is no opening or closing brace in clause ' port 2194'"},
      // Every clause is cut before the family word is looked at.
      {"IP(10.0.0.1),port", "error: there is no opening or closing brace in clause 'port'"},
      {" ip ( 10.0.0.1 ) , port ( 2194 ) ", "velmo|tcp/10.0.0.1:2194"},
      {"ip(10.0.0.1)x", "velmo|tcp/10.0.0.1:2193"},
      {"ip(10.0.0.1))", "velmo|tcp/10.0.0.1:2193"},
      {"ip(a(b)c)", "error: cannot parse a(b, because of Invalid argument"},
      {"\tip(10.0.0.1)", "error: unknown protocol family name \tip"},
  });
}

// Words are compared case-sensitively, and only the first clause is read as a family. A family
// word in a later clause is therefore an unknown property, and so is another family's property,
// such as lana for ip or multicast for ipx.
TEST(server_spec, family_word_and_property_keys_are_exact) {
  expect_cases({
      {"IP(10.0.0.1)", "error: unknown protocol family name IP"},
      {"port(2194),ip(10.0.0.1)", "error: unknown protocol family name port"},
      {"ipv6([::1])", "error: unknown protocol family name ipv6"},
      {"ip(10.0.0.1),Port(2194)", "error: unknown property Port in server spec"},
      {"ipx(),multicast()", "error: unknown property multicast in server spec"},
      {"ip(),lana(1)", "error: unknown property lana in server spec"},
      {"netbios(),ipx()", "error: unknown property ipx in server spec"},
      {"ipx(),netbios()", "error: unknown property netbios in server spec"},
  });
}

TEST(server_spec, ip_family) {
  expect_cases({
      {"ip()", "velmo|tcp/0.0.0.0:2193"},
      {"ip([])", "velmo|tcp/[::]:2193"},
      {"ip(10.0.0.1)", "velmo|tcp/10.0.0.1:2193"},
      {"ip([::1])", "velmo|tcp/[::1]:2193"},
      {"ip([fe80::1%lo]),port(7)", "velmo|tcp/[fe80::1%lo]:7"},
      {"ip(),port(0)", "velmo|tcp/0.0.0.0:0"},
      {"ip(),port(65535)", "velmo|tcp/0.0.0.0:65535"},
      {"ip(10.0.0.1),name()", "velmo|tcp/10.0.0.1:2193"},
      {"ip(10.0.0.1),name(srv 1)", "srv 1|tcp/10.0.0.1:2193"},
      {"ip(10.0.0.1),name(a),name(b)", "b|tcp/10.0.0.1:2193"},
      {"ip(10.0.0.1),discovery()", "velmo|tcp/10.0.0.1:2193|udp/10.0.0.1:2193"},
      {"ip(10.0.0.1),discovery(yes),discovery(no)", "velmo|tcp/10.0.0.1:2193|udp/10.0.0.1:2193"},
      {"ip(),discovery()", "velmo|tcp/0.0.0.0:2193|udp/0.0.0.0:2193"},
      {"ip(10.0.0.1),multicast()", "velmo|tcp/10.0.0.1:2193|udp/10.0.0.1:2193|udp/231.0.0.1:2193"},
      {"ip(10.0.0.1),discovery(),multicast(231.0.0.5)", "velmo|tcp/10.0.0.1:2193|udp/10.0.0.1:2193|udp/231.0.0.5:2193"},
      {"ip([::1]),multicast()", "velmo|tcp/[::1]:2193|udp/[::1]:2193|udp/[ff18::e700:1]:2193"},
      {"ip([::1]),multicast([ff18::5])", "velmo|tcp/[::1]:2193|udp/[::1]:2193|udp/[ff18::5]:2193"},
      {"ip([]),multicast([])", "velmo|tcp/[::]:2193|udp/[::]:2193|udp/[ff18::e700:1]:2193"},
      // The port applies to every address, wherever its clause stands.
      {"ip(10.0.0.1),multicast(231.0.0.5),port(2200)", "velmo|tcp/10.0.0.1:2200|udp/10.0.0.1:2200|udp/231.0.0.5:2200"},
      {"port(1),ip()", "error: unknown protocol family name port"},
      {"ip(),port(1),port(2)", "velmo|tcp/0.0.0.0:2"},
      // The IPv6 mark is never cleared.
      {"ip(10.0.0.1),ip([::1])", "velmo|tcp/[::1]:2193"},
      {"ip([::1]),ip()", "velmo|tcp/[::]:2193"},
      {"ip([::1]),ip(10.0.0.1)", "error: cannot parse 10.0.0.1, because of Invalid argument"},
  });
}

// Addresses must be numeric: IPv6 only in brackets, and a bracketed IPv4 address is refused. A
// port is bad_number when empty, above 65535, signed, spaced or written in hex. Under the IPv6
// mark, a group not written as a full bracketed address is read as IPv4 and refused for mixing
// families.
TEST(server_spec, ip_family_refusals) {
  expect_cases({
      {"ip(10.0.0.1:2193)", "error: cannot parse 10.0.0.1:2193, because of Invalid argument"},
      {"ip(myhost)", "error: cannot parse myhost, because of Invalid argument"},
      {"ip(localhost)", "error: cannot parse localhost, because of Invalid argument"},
      {"ip(::1)", "error: cannot parse ::1, because of Invalid argument"},
      {"ip([10.0.0.1])", "error: cannot parse 10.0.0.1, because of Invalid argument"},
      {"ip([)", "error: cannot parse [, because of Invalid argument"},
      {"ip(10.0.0.1),port()", bad_number},
      {"ip(10.0.0.1),port(65536)", bad_number},
      {"ip(10.0.0.1),port(-1)", bad_number},
      {"ip(10.0.0.1),port(+80)", bad_number},
      {"ip(10.0.0.1),port(8 0)", bad_number},
      {"ip(10.0.0.1),port(0x50)", bad_number},
      {"ip([::1]),multicast(231.0.0.5)",
       "error: discovery property specify ipv4 address, and ip property has ipv6 address"},
      {"ip([::1]),multicast([)", "error: discovery property specify ipv4 address, and ip property has ipv6 address"},
      {"ip([::1]),multicast(ff18::1)",
       "error: discovery property specify ipv4 address, and ip property has ipv6 address"},
      // Without the IPv6 mark the brackets stay in the group text.
      {"ip(10.0.0.1),multicast([ff18::5])", "error: cannot parse [ff18::5], because of Invalid argument"},
      {"ip(10.0.0.1),multicast(group)", "error: cannot parse group, because of Invalid argument"},
      // Clause errors come before addresses; the listener's address is read before the group.
      {"ip(bad),port(x)", bad_number},
      {"ip(bad),foo()", "error: unknown property foo in server spec"},
      {"ip(bad),multicast(worse)", "error: cannot parse bad, because of Invalid argument"},
  });
}

// ipx() takes net and node as hex digits split at '.', 8 digits then 12. Missing parts are zeros,
// output is lower case, and text after a second '.' is dropped. An empty port keeps 2371, whereas
// the ip family refuses one. Discovery copies the listener as it stands at that clause.
TEST(server_spec, ipx_family) {
  expect_cases({
      {"ipx()", "velmo|spx/00000000.000000000000:2371"},
      {"ipx(),port()", "velmo|spx/00000000.000000000000:2371"},
      {"ipx(00000001)", "velmo|spx/00000001.000000000000:2371"},
      {"ipx(.000000000002)", "velmo|spx/00000000.000000000002:2371"},
      {"ipx(AbCdEf01.a1B2c3D4e5F6.x)", "velmo|spx/abcdef01.a1b2c3d4e5f6:2371"},
      {"ipx(),name(srv)", "srv|spx/00000000.000000000000:2371"},
      {"ipx(),name()", "velmo|spx/00000000.000000000000:2371"},
      {"ipx(00000001.000000000002),port(2400),discovery()",
       "velmo|spx/00000001.000000000002:2400|ipx/00000001.000000000002:2400"},
      // The discovery endpoint is a copy: a later address changes only the listener, a later port both.
      {"ipx(),discovery(),ipx(00000001.000000000002)",
       "velmo|spx/00000001.000000000002:2371|ipx/00000000.000000000000:2371"},
      {"ipx(),discovery(),port(9)", "velmo|spx/00000000.000000000000:9|ipx/00000000.000000000000:9"},
      {"ipx(),discovery(yes),discovery(no)", "velmo|spx/00000000.000000000000:2371|ipx/00000000.000000000000:2371"},
      {"ipx(1.2)", "error: invalid IPX net format"},
      {"ipx(00000001.2)", "error: invalid IPX node format"},
      {"ipx(0000000x)", "error: invalid hexadecimal"},
      {"ipx( 0000001)", "error: invalid IPX net format"},
      {"ipx(),port(65536)", bad_number},
      {"ipx(),port(-1)", bad_number},
  });
}

// The defaults are name velmo, port 23 and LANA 0. The family value sets the NetBIOS name, while
// name() sets only the descriptor name. A LANA prints as given, so it is held negated as the
// protocol number. Unlike IPX, discovery follows later netbios, port and lana clauses. Names over
// 15 characters and ports above 255 are refused with texts; a negative port or a LANA beyond int
// is bad_number.
TEST(server_spec, netbios_family) {
  expect_cases({
      {"netbios()", "velmo|nbs/velmo:23:0"},
      {"netbios(),port()", "velmo|nbs/velmo:23:0"},
      {"netbios(),lana()", "velmo|nbs/velmo:23:0"},
      {"netbios(srv),name(other)", "other|nbs/srv:23:0"},
      {"netbios(srv),discovery(),lana(2),port(30)", "velmo|nbs/srv:30:2|nbd/srv:30:2"},
      {"netbios(),lana(2),discovery()", "velmo|nbs/velmo:23:2|nbd/velmo:23:2"},
      {"netbios(),discovery(),netbios(other)", "velmo|nbs/other:23:0|nbd/other:23:0"},
      {"netbios(),lana(-3),port(0)", "velmo|nbs/velmo:0:-3"},
      {"netbios(),port(255)", "velmo|nbs/velmo:255:0"},
      {"netbios(ABCDEFGHIJKLMNO)", "velmo|nbs/ABCDEFGHIJKLMNO:23:0"},
      {"netbios(ABCDEFGHIJKLMNOP)", "error: too long netbios name"},
      {"netbios(x),port(300)", "error: invalid netbios port number"},
      {"netbios(x),port(-1)", bad_number},
      {"netbios(x),lana(x)", bad_number},
      {"netbios(x),lana(2147483648)", bad_number},
  });
}

// The alternative index follows the family. The NetBIOS name keeps its case and is padded with
// spaces to 15 bytes, and discovery carries the same address.
TEST(server_spec, families_give_their_alternative_and_padded_netbios_names) {
  boost::asio::io_context service;
  EXPECT_EQ(0, io::parse_server_spec(service, "ip()").which());
  EXPECT_EQ(1, io::parse_server_spec(service, "ipx()").which());
  const io::server_descriptor_variant netbios = io::parse_server_spec(service, "netbios(My pc),discovery()");
  ASSERT_EQ(2, netbios.which());
  const auto& descriptor = boost::get<io::netbios_server_descriptor>(netbios);
  EXPECT_EQ(std::string("My pc          ", 15), std::string(descriptor.local.address().snb_name, 15));
  EXPECT_EQ(descriptor.local.address(), descriptor.discovery->endpoint.address());
}

// Each refusal's exception records the source file that raised it. Clause, property, IP, IPX and
// NetBIOS address errors therefore point to different files.
TEST(server_spec, refusals_name_their_source) {
  boost::asio::io_context service;
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ip", "io/detail/spec_parser.cpp"},         {"xx()", "io/detail/spec_parser.cpp"},
      {"ip(),x()", "io/detail/proto_utility.cpp"}, {"ip(x)", "io/detail/ip_server_spec.cpp"},
      {"ipx(1)", "io/detail/ipx_address.cpp"},     {"netbios(),port(256)", "io/detail/netbios_address.cpp"},
  };
  for (const auto& c : cases) {
    try {
      io::parse_server_spec(service, c.first);
      // Reached only when the spec was accepted instead of refused.
      ADD_FAILURE() << c.first;
    } catch (d_exception_t_shell_t& e) {
      EXPECT_STREQ(c.second, e.exception()->file()) << c.first;
    }
  }
}
