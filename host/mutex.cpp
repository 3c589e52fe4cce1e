/*
 * mutex.cpp: plain and recursive mutual exclusion for native code.
 */
#include <pthread.h>
#include <stdlib.h>

#include "host_internal.h"

// Wraps a heap-allocated pthread mutex whose kind is fixed at creation; lock and unlock need a
// non-null handle, while free accepts null.
struct ZoMutex {
  pthread_mutex_t m;
};

ZoMutex *ZoMutex_new(int recursive) {
  ZoMutex *m = (ZoMutex *)calloc(1, sizeof(ZoMutex));
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  pthread_mutex_init(&m->m, &attr);
  pthread_mutexattr_destroy(&attr);
  return m;
}

void ZoMutex_lock(ZoMutex *m) { pthread_mutex_lock(&m->m); }

void ZoMutex_unlock(ZoMutex *m) { pthread_mutex_unlock(&m->m); }

void ZoMutex_free(ZoMutex *m) {
  if (m == nullptr) return;
  pthread_mutex_destroy(&m->m);
  free(m);
}
