#pragma once

#include <boost/make_shared.hpp>

#include "io/proto/discarding_body_writer.h"

namespace cln_side {

// From a handler's on_begin, for an agent command whose body the proxy never reads: its bytes are dropped as they
// come, so however long the agent makes it, it holds nothing of the body budget.
template <typename Cmd>
void discard_body(Cmd& cmd) {
  if (cmd.body_size.value_or(0) != 0)
    cmd.layer->text_layer->set_custom_writer(boost::make_shared<io::proto::discarding_body_writer_t>());
}

}  // namespace cln_side
