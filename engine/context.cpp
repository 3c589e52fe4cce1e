/*
 * context.cpp: starting and stopping an engine instance. The context owns
 * its option values, listening sockets, SSL server context and the
 * connection layer's descriptors; mg_stop waits for the accept thread, which
 * in turn waits for every worker and then closes the connections held.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

static int set_options(struct mg_context *ctx, const char **options);
static void *accept_thread(void *arg);

void *invoke_callback(struct mg_connection *conn, enum mg_event event) {
  struct mg_context *ctx = conn->context;
  conn->request->callback_data = ctx->callback_data;
  if (ctx->callback == nullptr) return nullptr;
  conn->in_callback++;
  void *answer = ctx->callback(event, conn, conn->request);
  conn->in_callback--;
  return answer;
}

/* Copies the option pairs, then the defaults of the options left unset. */
static int set_options(struct mg_context *ctx, const char **options) {
  // The array is flat, name then value, and ends at a null name: {"a", "1", nullptr} is one pair.
  // A null array sets nothing, so only defaults apply.
  for (const char **p = options; p != nullptr && p[0] != nullptr; p += 2) {
    int i = option_index(p[0]);
    if (i == -1) {
      log_context_error(ctx, "Invalid option: %s", p[0]);
      return 0;
    }
    if (p[1] == nullptr) {
      log_context_error(ctx, "%s: option value cannot be NULL", p[0]);
      return 0;
    }
    // The copy is made before the old value is freed, so a failed strdup leaves the slot valid for
    // release_context. A name given twice keeps its last value.
    char *copy = strdup(p[1]);
    if (copy == nullptr) return 0;
    free(ctx->option_values[i]);
    ctx->option_values[i] = copy;
  }
  // An option without a default stays null, which the rest of the engine tests as "not set".
  for (int i = 0; i < OPTION_COUNT; i++) {
    if (ctx->option_values[i] == nullptr && option_default(i) != nullptr) {
      ctx->option_values[i] = strdup(option_default(i));
      if (ctx->option_values[i] == nullptr) return 0;
    }
  }
  return 1;
}

void release_context(struct mg_context *ctx) {
  close_listeners(ctx);
  for (char *&value : ctx->option_values) {
    free(value);
    value = nullptr;
  }
  stop_websockets(ctx);
  release_held_connections(ctx);
  release_ssl_context(ctx);
  release_file_cache(ctx);
  release_stat_cache(ctx);
  close_logs(ctx);
  const int descriptors[] = {ctx->wakeup_fd, ctx->room_fd};
  for (int fd : descriptors)
    if (fd >= 0) close(fd);
  delete ctx;
}

static void *accept_thread(void *arg) {
  accept_loop(static_cast<struct mg_context *>(arg));
  return nullptr;
}

struct mg_context *new_context(mg_callback_t callback, void *callback_data, const char **options) {
  struct mg_context *ctx = new (std::nothrow) mg_context();
  if (ctx == nullptr) return nullptr;
  ctx->callback = callback;
  ctx->callback_data = callback_data;
  ctx->wakeup_fd = ctx->room_fd = ctx->stat_watch_fd = -1;
  if (!set_options(ctx, options)) {
    release_context(ctx);
    return nullptr;
  }
  read_layer_options(ctx);
  return ctx;
}

struct mg_context *mg_start(mg_callback_t callback, void *callback_data, const char **options) {
  struct mg_context *ctx = new_context(callback, callback_data, options);
  if (ctx == nullptr) return nullptr;

  struct file_info info;
  open_logs(ctx);
  if ((ctx->option_values[GLOBAL_PASSWORDS_FILE] != nullptr &&
       fs_stat(ctx->option_values[GLOBAL_PASSWORDS_FILE], &info) != 0) ||
      !set_ssl_option(ctx) || !set_ports_option(ctx)) {
    release_context(ctx);
    return nullptr;
  }
  if (ctx->option_values[ACCESS_CONTROL_LIST] != nullptr) {
    struct socket_address any = {};
    if (check_acl(ctx, &any, ctx->option_values[ACCESS_CONTROL_LIST]) == -1) {
      release_context(ctx);
      return nullptr;
    }
  }

  if (ctx->option_values[PUT_DELETE_PASSWORDS_FILE] != nullptr) remove_stale_put_files(ctx);
  int layer = start_connection_layer(ctx) && watch_listeners(ctx) && start_websockets(ctx);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = layer ? pthread_create(&thread, &attr, accept_thread, ctx) : errno != 0 ? errno : EMFILE;
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_context_error(ctx, "Cannot start accept thread: %d", rc);
    release_context(ctx);
    return nullptr;
  }
  start_workers(ctx);
  return ctx;
}

void mg_stop(struct mg_context *ctx) {
  ctx->stop_state = 1;
  /* Ends the waits of the accept thread and of every idle worker at once. */
  signal_event(ctx->wakeup_fd);
  const struct timespec pause = {0, 1000000};
  while (ctx->stop_state.load() != 2) nanosleep(&pause, nullptr);
  release_context(ctx);
}
