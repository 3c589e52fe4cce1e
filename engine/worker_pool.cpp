/*
 * worker_pool.cpp: the worker threads. Each waits at its own epoll set of
 * the connection layer (conn_loop.cpp), and takes over from the others,
 * until the engine stops.
 */
#include <limits.h>
#include <pthread.h>
#include <signal.h>

#include "internal.h"

static void *worker_thread(void *arg);
static void worker_loop(struct mg_context *ctx);

static void worker_loop(struct mg_context *ctx) {
  /* Writes to a closed pipe or socket fail with EPIPE instead of a signal. */
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  worker_turns(ctx);
  MutexLock lock(&ctx->pool_lock);
  ctx->worker_count--;
  ctx->worker_exited.notify_one();
}

static void *worker_thread(void *arg) {
  worker_loop(static_cast<struct mg_context *>(arg));
  return nullptr;
}

int start_workers(struct mg_context *ctx) {
  int wanted = option_number(ctx, NUM_THREADS, 0, INT_MAX);
  int started = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (int i = 0; i < wanted; i++) {
    {
      MutexLock lock(&ctx->pool_lock);
      ctx->worker_count++;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker_thread, ctx);
    if (rc == 0) {
      started++;
      continue;
    }
    {
      MutexLock lock(&ctx->pool_lock);
      ctx->worker_count--;
    }
    log_context_error(ctx, "Cannot start worker thread: %d", rc);
  }
  pthread_attr_destroy(&attr);
  return started;
}
