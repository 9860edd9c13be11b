#pragma once

// Sends one state message ("READY=1", "STOPPING=1") to the service manager through the notify socket that systemd
// names in NOTIFY_SOCKET, by sd_notify loaded from libsystemd.so.0 at first use. True when the message was sent;
// false when the library or the socket is missing or the send failed: then nothing is reported.
bool notify_service_manager(const char* message);
