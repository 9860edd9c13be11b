#pragma once

#include <pthread.h>

// Initialises mutex as a recursive one, as the Windows locks it stands for are. Returns 0 or the pthread error code.
int init_recursive_mutex(pthread_mutex_t& mutex);
