/*
 * ports.cpp: the listening sockets named by listening_ports, and the accept
 * thread, which waits on them, filters clients through the access-control
 * list and hands accepted sockets to the connection layer, whose deadlines
 * it also watches.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

enum { MAX_WATCHED_LISTENERS = 64, ACCEPTS_PER_WAKE = 64, ACCEPT_BACKOFF_MS = 50 };

static int open_listener(struct mg_context *ctx, const struct port_spec *spec, const char *entry,
                         int entry_length);
static int accept_new_connection(const struct socket_record *listener, struct mg_context *ctx);

/*
 * entry = [ a "." b "." c "." d ":" ] port [ "s" | "p" [ anything ] ]
 * The port must be followed by "s", "p", the entry's end at a comma, or the
 * end of the whole list. Address numbers and the port are not range-checked:
 * the address packs a..d into 32 bits, the port is taken modulo 2^16.
 */
int parse_port_spec(const char *entry, const char *end, const char *list_end,
                    struct port_spec *spec) {
  const char *p = entry;
  long long part[4];
  long long port;
  int with_address = 1;
  for (int i = 0; i < 4 && with_address; i++) {
    if (i > 0 && (p >= end || *p++ != '.'))
      with_address = 0;
    else if (!scan_decimal(&p, end, &part[i]))
      with_address = 0;
  }
  if (with_address && p < end && *p == ':') {
    p++;
    if (!scan_decimal(&p, end, &port)) return 0;
    spec->address = ((uint32_t)part[0] << 24) + ((uint32_t)part[1] << 16) +
                    ((uint32_t)part[2] << 8) + (uint32_t)part[3];
  } else {
    p = entry;
    if (!scan_decimal(&p, end, &port)) return 0;
    spec->address = 0;
  }
  spec->port = (uint16_t)port;
  spec->ssl = p < end && *p == 's';
  spec->proxy = p < end && *p == 'p';
  return spec->ssl || spec->proxy || p == list_end || (p == end && *end == ',');
}

static int open_listener(struct mg_context *ctx, const struct port_spec *spec, const char *entry,
                         int entry_length) {
  struct socket_address address = {};
  address.length = sizeof address.sin;
  address.sin.sin_family = AF_INET;
  address.sin.sin_port = htons(spec->port);
  address.sin.sin_addr.s_addr = htonl(spec->address);

  /* Non-blocking, so that one wake-up can take every waiting connection. */
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (sock >= 0) {
    /* Accepted sockets inherit it: no per-connection call. */
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  /* The system's largest backlog: a burst of connections waits in the
   * kernel instead of falling into the clients' connect back-off. */
  if (sock < 0 || bind(sock, (struct sockaddr *)&address.sin, sizeof address.sin) != 0 ||
      listen(sock, SOMAXCONN) != 0) {
    int error = errno;
    if (sock >= 0) close(sock);
    log_context_error(ctx, "%s: cannot bind to %.*s: %s", "set_ports_option", entry_length, entry,
                      strerror(error));
    return 0;
  }
  if (spec->port == 0) {
    struct sockaddr_in bound;
    socklen_t length = sizeof bound;
    if (getsockname(sock, (struct sockaddr *)&bound, &length) == 0 && bound.sin_family == AF_INET)
      ctx->dynamic_client_port = ntohs(bound.sin_port);
  }
  struct socket_record *listener = (struct socket_record *)calloc(1, sizeof *listener);
  if (listener == nullptr) {
    int error = errno;
    close(sock);
    log_context_error(ctx, "%s: %s", "set_ports_option", strerror(error));
    return 0;
  }
  listener->handle = sock;
  listener->local_address = address;
  listener->ssl_port = spec->ssl;
  listener->proxy_port = spec->proxy;
  listener->next = ctx->listeners;
  ctx->listeners = listener;
  return 1;
}

int set_ports_option(struct mg_context *ctx) {
  const char *list = ctx->option_values[LISTENING_PORTS];
  if (list == nullptr) return 1;
  const char *list_end = list + strlen(list);
  for (const char *entry = list; entry < list_end;) {
    const char *end = strchr(entry, ',');
    if (end == nullptr) end = list_end;
    int length = (int)(end - entry);
    struct port_spec spec;
    if (length == 0) {
      /* an empty entry counts as absent */
    } else if (!parse_port_spec(entry, end, list_end, &spec)) {
      log_context_error(ctx, "%s: %.*s: invalid port spec. Expecting list of: %s",
                        "set_ports_option", length, entry, "[IP_ADDRESS:]PORT[s|p]");
      close_listeners(ctx);
      return 0;
    } else if (spec.ssl && ctx->ssl_context == nullptr) {
      log_context_error(ctx, "Cannot add SSL socket, is -ssl_cert option set?");
      close_listeners(ctx);
      return 0;
    } else if (!open_listener(ctx, &spec, entry, length)) {
      close_listeners(ctx);
      return 0;
    }
    entry = end + (*end == ',');
  }
  return 1;
}

void close_listeners(struct mg_context *ctx) {
  while (ctx->listeners != nullptr) {
    struct socket_record *next = ctx->listeners->next;
    close(ctx->listeners->handle);
    free(ctx->listeners);
    ctx->listeners = next;
  }
}

int mg_get_dynamic_client_port(const struct mg_context *ctx) { return ctx->dynamic_client_port; }

/* Gives 1 when a connection was taken (or refused by the ACL), 0 when none
 * was waiting, -1 when the process is out of descriptors or memory: the
 * connection then stays waiting and poll keeps reporting it. */
static int accept_new_connection(const struct socket_record *listener, struct mg_context *ctx) {
  struct socket_record sock = {};
  sock.local_address = listener->local_address;
  socklen_t length = sizeof sock.remote_address.sin;
  sock.handle = accept4(listener->handle, (struct sockaddr *)&sock.remote_address.sin, &length,
                        SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (sock.handle < 0)
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? -1 : 0;
  sock.remote_address.length = length;
  const char *acl = ctx->option_values[ACCESS_CONTROL_LIST];
  if (acl != nullptr && check_acl(ctx, &sock.remote_address, acl) == 0) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sock.remote_address.sin.sin_addr, text, sizeof text);
    log_context_error(ctx, "%s: %s is not allowed to connect", "accept_new_connection", text);
    close(sock.handle);
    return 1;
  }
  sock.ssl_port = listener->ssl_port;
  sock.proxy_port = listener->proxy_port;
  hold_connection(ctx, &sock);
  return 1;
}

/* Waits on the listeners, the stop and room wake-ups, and the next
 * deadline. A connection that finds the engine at max_connections makes it
 * cut the longest-idle one; the listeners are then left alone until a
 * connection ends (room_fd), so that nothing spins. Kept file descriptors
 * past their validity are closed here too. */
void accept_loop(struct mg_context *ctx) {
  struct pollfd fds[MAX_WATCHED_LISTENERS + 2];
  const struct socket_record *watched[MAX_WATCHED_LISTENERS];
  int full = 0;
  int64_t next_expiry = 0;
  while (ctx->stop_state.load() == 0) {
    int wait_ms = watch_held_workers(ctx, expire_deadlines(ctx));
    int64_t now = monotonic_ms();
    if (now >= next_expiry) {
      file_cache_expire(ctx);
      next_expiry = now + FILE_CACHE_VALIDITY_MS / 4;
    }
    if (ctx->connection_count.load() < ctx->max_connections) full = 0;
    int n = 0;
    for (const struct socket_record *l = ctx->listeners; !full && l && n < MAX_WATCHED_LISTENERS;
         l = l->next) {
      watched[n] = l;
      fds[n].fd = l->handle;
      fds[n].events = POLLIN;
      fds[n++].revents = 0;
    }
    fds[n] = {ctx->wakeup_fd, POLLIN, 0};
    fds[n + 1] = {ctx->room_fd, POLLIN, 0};
    int ready = poll(fds, (nfds_t)n + 2, wait_ms);
    if (ready < 0) {
      if (errno != EINTR) sleep(1);
      continue;
    }
    if (fds[n + 1].revents & POLLIN) {
      uint64_t count;
      ssize_t got = read(ctx->room_fd, &count, sizeof count);
      (void)got;
    }
    int exhausted = 0;
    for (int i = 0; i < n && !full && ctx->stop_state.load() == 0; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (int k = 0; k < ACCEPTS_PER_WAKE && ctx->stop_state.load() == 0; k++) {
        /* Only a connection known to wait (the first of a wake-up) makes room. */
        if (ctx->connection_count.load() >= ctx->max_connections) {
          if (k == 0) cut_longest_idle(ctx);
          full = k == 0;
          break;
        }
        int taken = accept_new_connection(watched[i], ctx);
        if (taken < 0) exhausted = 1;
        if (taken <= 0) break;
      }
    }
    /* Out of descriptors, the waiting connection would make poll return at
     * once for ever: back off until some are freed (a stop still wakes us). */
    if (exhausted) poll(&fds[n], 1, ACCEPT_BACKOFF_MS);
  }
  close_listeners(ctx);
  {
    MutexLock lock(&ctx->pool_lock);
    while (ctx->worker_count != 0) ctx->worker_exited.wait(&ctx->pool_lock);
  }
  stop_websockets(ctx);
  release_held_connections(ctx);
  ctx->stop_state = 2; /* the context may be freed from here on */
}
