/*
 * Builds a recursive pthread mutex through a temporary attribute object and returns the first
 * failing code.
 */
#include "kern/recursive_mutex_init.h"

int init_recursive_mutex(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return rc;
}
