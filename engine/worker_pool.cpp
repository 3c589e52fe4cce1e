/*
 * worker_pool.cpp: the socket queue between the accept thread and the
 * workers, and the worker threads, each serving one connection at a time
 * with a connection record it reuses.
 */
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

static void *worker_thread(void *arg);
static void worker_loop(struct mg_context *ctx);

void queue_put_socket(struct mg_context *ctx, const struct socket_record *sock) {
  {
    MutexLock lock(&ctx->pool_lock);
    while (ctx->queue_in - ctx->queue_out >= SOCKET_QUEUE_SIZE && ctx->stop_state.load() == 0)
      ctx->space_freed.wait(&ctx->pool_lock);
    if (ctx->stop_state.load() == 0) {
      ctx->queue[ctx->queue_in % SOCKET_QUEUE_SIZE] = *sock;
      ctx->queue_in++;
      ctx->socket_queued.notify_one();
      return;
    }
  }
  close(sock->handle);
}

int queue_take_socket(struct mg_context *ctx, struct socket_record *dest) {
  MutexLock lock(&ctx->pool_lock);
  while (ctx->queue_in == ctx->queue_out) {
    if (ctx->stop_state.load() != 0) return 0;
    ctx->socket_queued.wait(&ctx->pool_lock);
  }
  if (ctx->stop_state.load() != 0) return 0;
  *dest = ctx->queue[ctx->queue_out % SOCKET_QUEUE_SIZE];
  ctx->queue_out++;
  while (ctx->queue_out > SOCKET_QUEUE_SIZE) {
    ctx->queue_out -= SOCKET_QUEUE_SIZE;
    ctx->queue_in -= SOCKET_QUEUE_SIZE;
  }
  ctx->space_freed.notify_one();
  return 1;
}

void drain_socket_queue(struct mg_context *ctx) {
  for (; ctx->queue_out != ctx->queue_in; ctx->queue_out++)
    close(ctx->queue[ctx->queue_out % SOCKET_QUEUE_SIZE].handle);
}

static void worker_loop(struct mg_context *ctx) {
  /* Writes to a closed pipe or socket fail with EPIPE instead of a signal. */
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  int buffer_size = option_number(ctx, MAX_REQUEST_SIZE, 0, INT_MAX);
  struct mg_connection *conn = nullptr;
  while (ctx->stop_state.load() == 0) {
    if (conn == nullptr && (conn = conn_alloc(buffer_size)) == nullptr) break;
    if (!queue_take_socket(ctx, &conn->client)) break;
    conn->start_time = time(nullptr);
    conn->context = ctx;
    conn->request.remote_port = ntohs(conn->client.remote_address.sin.sin_port);
    conn->request.remote_ip = ntohl(conn->client.remote_address.sin.sin_addr.s_addr);
    conn->request.is_ssl = conn->client.ssl_port;
    conn->io = &plain_io;
    serving_connection = conn;
    if (!conn->client.ssl_port || attach_ssl(conn, SSL_HANDSHAKE_SERVER)) serve_connection(conn);
    serving_connection = nullptr;
    if (conn->detached) {
      /* From this store on the record belongs to whoever detached it. */
      conn->worker_done.store(1, std::memory_order_release);
      conn = nullptr;
    } else {
      end_connection(conn);
    }
  }
  if (conn != nullptr) conn_free(conn);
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
