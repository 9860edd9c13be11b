/*
 * Builds the download's request text and counts each body chunk before the concrete sink stores
 * it.
 */
#include "proxy/download_context.h"

#include <utility>

#include "io/proto/cmd_builder.h"

namespace srv_side {

download_context_t::download_context_t(const cache::repo_key_t& key_, const std::vector<char>& mask_)
    : key(key_), mask(mask_) {}

void download_context_t::append_impl(const char* data, std::uint64_t size) {
  body_bytes += size;
  store(data, size);
}

io::request_queue download_context_t::make_request(io::request_queue::callback_type left) {
  requested = true;
  // For example, revision 7, list number 3 and mask "101" give the body "7 3 101". The requested
  // flag is set as soon as the request is built.
  std::string text = std::to_string(key.revision) + " " + std::to_string(list_number) + " ";
  text.append(mask.begin(), mask.end());
  return io::proto::cmd_builder_t("ARQ_UPDATE", true, std::move(left)).param(key.name).body(text).finish();
}

}  // namespace srv_side
