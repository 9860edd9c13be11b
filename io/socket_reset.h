#pragma once

namespace io {

// Makes the socket's close a reset: its peer reads ECONNRESET instead of an end, and what the socket still holds for
// it is dropped. For a link whose bytes are given up, so that a cut stream never looks complete to its reader; the
// close that follows must not shut the socket down first, which would send the end. False where the socket refuses.
bool reset_on_close(int socket);

}  // namespace io
