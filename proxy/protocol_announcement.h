#pragma once

#include <boost/shared_ptr.hpp>

#include "io/proto/params_range.h"

class proxy_connection_t;

// A peer's "PROTOCOL" parameters, still %-quoted. With a version and a filter list (three parameters or more) the
// connection, when there still is one, keeps the lower version and only the filters this peer offers too; with fewer
// nothing changes. A bad escape or a version that is no whole decimal number throws before anything changes.
void note_protocol_announcement(const boost::shared_ptr<proxy_connection_t>& connection,
                                const io::proto::params_range& params);
