#pragma once

#include <cerrno>

// A call that failed for want of a resource the process shares (descriptors, memory) or was interrupted: the failure
// says nothing about the object the call was about, and the same call may succeed a moment later.
inline bool is_shortage(int errno_value) {
  switch (errno_value) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}
