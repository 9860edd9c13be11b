/*
 * Keeps one name pointer per thread, storing the pointer and not a copy of its text.
 */
#include "kern/thread_name.h"

namespace {
thread_local const char* t_thread_name = nullptr;
}

const char* current_thread_name() {
  return t_thread_name ? t_thread_name : "noname";
}
void set_current_thread_name(const char* name) {
  t_thread_name = name;
}
