/*
 * Parses the --negotiate text into a negotiation, and builds the numbered lines the sink sends one
 * connection before its header, ending with prologue_end.
 */
#include "bench/load_wire.h"

#include <stdexcept>

namespace bench {

negotiation negotiation_named(const std::string& name) {
  if (name == "none") return negotiation::none;
  if (name == "raw") return negotiation::raw;
  if (name == "plain") return negotiation::plain;
  throw std::invalid_argument("--negotiate takes none, raw or plain, not \"" + name + "\"");
}

std::string negotiation_prologue(negotiation kind, unsigned long n) {
  if (kind == negotiation::none) return std::string();
  const std::string filters = kind == negotiation::raw ? "COMP,CRYPT" : "NONE";
  // For raw and n = 7 this gives "0 PROTOCOL 2 9 COMP,CRYPT\r\n1 CHALLENGE 7\r\n2 AUTHORIZE
  // OK\r\n".
  return "0 PROTOCOL 2 9 " + filters + "\r\n1 CHALLENGE " + std::to_string(n) + "\r\n2 " + prologue_end;
}

}  // namespace bench
