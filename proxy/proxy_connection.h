#pragma once

#include <atomic>
#include <boost/noncopyable.hpp>
#include <cstdint>
#include <map>
#include <mutex>

// Joins one agent link and one server link. The layers and command handlers of both sides reach it through a weak
// owner reference and share what is here: the negotiated protocol version, the filter flags and the configuration
// requests waiting for the server's answer.
class proxy_connection_t : boost::noncopyable {
 public:
  // A peer announced major.minor in its "PROTOCOL": the connection keeps the lower of the versions announced.
  void lower_version(std::int32_t major, std::int32_t minor);
  // Before any "PROTOCOL" every version counts as reached.
  bool version_at_least(std::int32_t major, std::int32_t minor) const;

  // Cleared by any "PROTOCOL" whose filter list lacks "CRYPT" / "COMP"; nothing sets them again.
  std::atomic<bool> crypt_allowed{true};
  std::atomic<bool> comp_allowed{true};

  // The agent's "GETCONFIG" with request key key went out with sequence number value; a later one for the same key
  // replaces it.
  void put_pending_request(std::int32_t value, std::uint32_t key);
  // The sequence number of the "GETCONFIG" that key answers, taken once; -1 when none is pending.
  std::int32_t take_pending_request(std::uint32_t key);

 private:
  // Both parts in one word, so that a reader never pairs the major part of one announcement with the minor part of
  // another. Each part is stored offset to unsigned, so that the word orders as the signed pair does.
  static std::uint64_t pack(std::int32_t major, std::int32_t minor);
  std::atomic<std::uint64_t> version_{pack(INT32_MAX, INT32_MAX)};

  // Guards pending_requests_ only, for the single map operation.
  std::mutex pending_mutex_;
  std::map<std::uint32_t, std::int32_t> pending_requests_;
};
