#pragma once

// Sends a message to the service manager through the notify socket that systemd names in NOTIFY_SOCKET, by sd_notify
// loaded from libsystemd.so.0 at first use: one state ("READY=1", "STOPPING=1") or several assignments, one a line.
// True when the message was sent; false when the library or the socket is missing or the send failed: then nothing is
// reported.
bool notify_service_manager(const char* message);

// True when a service manager listens, that is NOTIFY_SOCKET is set: without one, the library need not even be loaded.
bool service_manager_listens();
