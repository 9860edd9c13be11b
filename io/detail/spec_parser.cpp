/*
 * Turns configuration texts into endpoints and server descriptors. parse_client_spec picks a
 * family parser by the word before the first slash and widens its result to the common endpoint
 * list. parse_server_spec cuts the text into clauses with cut_server_spec. make_server_descriptor
 * then hands those clauses to the family named by the first key, whose property table applies
 * every clause, that first one included.
 */
#include "io/detail/spec_parser.h"

#include "io/detail/ip_address.h"
#include "io/detail/ip_server_spec.h"
#include "io/detail/ipx_address.h"
#include "io/detail/ipx_server_spec.h"
#include "io/detail/netbios_address.h"
#include "io/detail/netbios_server_spec.h"
#include "io/detail/spec_parse_error.h"
#include "io/detail/text_fields.h"

namespace io {

namespace {

template <typename Endpoint>
endpoint_list to_endpoint_list(const std::vector<Endpoint>& endpoints) {
  return endpoint_list(endpoints.begin(), endpoints.end());
}

}  // namespace

endpoint_list parse_client_spec(boost::asio::io_context& service, const std::string& spec) {
  std::size_t slash = spec.find('/');
  // With no slash, the whole text goes to the tcp parser.
  if (slash == std::string::npos) return to_endpoint_list(detail::ip::parse_tcp(service, spec));

  std::string_view word = std::string_view(spec).substr(0, slash);
  // Only the first slash splits, so "udp/a/b" hands "a/b" to the udp parser; words match exactly,
  // so "TCP" is unknown.
  std::string_view address = std::string_view(spec).substr(slash + 1);
  if (word == "tcp") return to_endpoint_list(detail::ip::parse_tcp(service, address));
  if (word == "udp") return to_endpoint_list(detail::ip::parse_udp(service, address));
  if (word == "spx") return to_endpoint_list(detail::ipx::parse_spx(address));
  if (word == "ipx") return to_endpoint_list(detail::ipx::parse_ipx(address));
  if (word == "nbs") return to_endpoint_list(detail::netbios::parse_nbs(address));
  if (word == "nbd") return to_endpoint_list(detail::netbios::parse_nbd(address));
  THROW_D_EXCEPTION(io::spec_parse_error, "unknown protocol name %s", std::string(word).c_str());
}

server_descriptor_variant parse_server_spec(boost::asio::io_context& service, const std::string& spec) {
  return detail::make_server_descriptor(service, detail::cut_server_spec(spec));
}

namespace detail {

spec_clause_list cut_server_spec(std::string_view spec) {
  if (spec.empty()) THROW_D_EXCEPTION(io::spec_parse_error, "empty server spec");
  spec_clause_list clauses;
  for (std::size_t begin = 0;;) {
    std::size_t comma = spec.find(',', begin);
    // A length of npos takes the rest of the text for the last clause; a trailing comma leaves an
    // empty last clause, which has no "(" and is refused.
    std::string_view clause_text = spec.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
    std::size_t open = clause_text.find('(');
    // The ")" is searched only after the "(", so ")x(" fails; a value cannot hold a comma, since
    // the text was cut at commas first.
    std::size_t close = open == std::string_view::npos ? open : clause_text.find(')', open);
    if (close == std::string_view::npos) {
      THROW_D_EXCEPTION(io::spec_parse_error, "there is no opening or closing brace in clause '%s'",
                        std::string(clause_text).c_str());
    }
    // Whatever follows the first ")" is ignored.
    clauses.push_back(
        {trim_blanks(clause_text.substr(0, open)), trim_blanks(clause_text.substr(open + 1, close - open - 1))});
    if (comma == std::string_view::npos) return clauses;
    begin = comma + 1;
  }
}

server_descriptor_variant make_server_descriptor(boost::asio::io_context& service, const spec_clause_list& clauses) {
  // cut_server_spec never returns an empty list; this check guards direct callers.
  if (clauses.empty()) THROW_D_EXCEPTION(io::spec_parse_error, "empty server spec");
  std::string_view family = clauses.front().key;
  if (family == "ip") return ip::parse_server_spec(service, clauses);
  if (family == "ipx") return ipx::parse_server_spec(service, clauses);
  if (family == "netbios") return netbios::parse_server_spec(service, clauses);
  THROW_D_EXCEPTION(io::spec_parse_error, "unknown protocol family name %s", std::string(family).c_str());
}

}  // namespace detail
}  // namespace io
