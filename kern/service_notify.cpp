#include "kern/service_notify.h"

#include <stdlib.h>

#include "kern/win_symbol.h"

namespace {

win_symbol<int(int, const char*)> sd_notify("libsystemd.so.0", "sd_notify");

}  // namespace

bool notify_service_manager(const char* message) {
  auto notify = sd_notify.get();
  // 0 keeps NOTIFY_SOCKET in the environment for the later messages.
  return notify && notify(0, message) > 0;
}

bool service_manager_listens() {
  const char* socket = ::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}
