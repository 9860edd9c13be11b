#pragma once

// What a load client says to the sink. With a negotiation (--negotiate), the sink first plays a server's side of an
// authorisation, which a protocol proxy relays and then acts on:
//   "0 PROTOCOL 2 9 <filters>\r\n1 CHALLENGE <n>\r\n2 AUTHORIZE OK\r\n"
// "raw" offers "COMP,CRYPT", so a proxy relays both ways raw after it; "plain" offers "NONE", so both links stay
// framed, and the connection then stays idle. Through a plain TCP relay these are just the first bytes. Then (or at
// once without a negotiation) each raw connection opens with one header line:
//   "U <rate>\n"  upload: the sink reads everything, at most rate bytes/s when rate > 0, and sends one tick byte (0)
//                 back for every tick_size bytes read, so the client can count what arrived without a second channel.
//                 A client with a byte budget shuts down its write side behind its last byte; at that end the sink
//                 sends its last ticks, then the report "=<bytes read>\n", and shuts down its own write side.
//   "D <bytes>\n" download: the sink writes that many bytes, then shuts down its write side and waits for the
//                 close; "D\n" or a count of 0: it writes without end
//   "I\n"         idle: the sink answers one byte, then waits for the close

#include <cstddef>
#include <string>

namespace bench {

constexpr std::size_t tick_size = 256 * 1024;
// Longest header line the sink accepts.
constexpr std::size_t max_header_size = 64;
// Every read and write of the load programs moves at most this much.
constexpr std::size_t transfer_size = 256 * 1024;

enum class negotiation { none, raw, plain };

// "none", "raw" or "plain"; throws std::invalid_argument on anything else.
negotiation negotiation_named(const std::string& name);
// The sink's part of the negotiation for connection number n; empty for none.
std::string negotiation_prologue(negotiation kind, unsigned long n);
// The last line of every prologue: the client has read its whole prologue once this has arrived.
constexpr const char* prologue_end = "AUTHORIZE OK\r\n";
// Opens the upload report; tick bytes are never this.
constexpr char report_mark = '=';

}  // namespace bench
