#pragma once

// Name of the calling thread's program thread object, "noname" on threads the thread engine did not start.
const char* current_thread_name();
// Set by the thread engine on its own threads; null restores "noname".
void set_current_thread_name(const char* name);
