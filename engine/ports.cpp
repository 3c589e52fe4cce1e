/*
 * ports.cpp: the listening sockets named by listening_ports, the accepts
 * and the accept thread. Each listener is in the epoll sets of the workers
 * that take new connections (level-triggered, EPOLLEXCLUSIVE: a waiting
 * connection wakes one sleeping worker, and any busy one finds it in its
 * next wait). The worker that gets the event accepts, filters the client
 * through the access-control list and moves the connection on at once on
 * its own thread: on loopback its head is usually in already. At
 * max_connections or out of descriptors the worker takes the listeners out
 * of the sets (a level-triggered listener would make the workers spin).
 * The accept thread, which watches the deadlines, then cuts the longest
 * idle connection for one that waits and puts the listeners back when a
 * connection ends or the back-off is over.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"

enum { ACCEPT_BACKOFF_MS = 50 };

static int open_listener(struct mg_context *ctx, const struct port_spec *spec, const char *entry,
                         int entry_length);
static int move_listeners(struct mg_context *ctx, int op) REQUIRES(ctx->listen_lock);
static void pause_listeners(struct mg_context *ctx, int64_t resume_ms);
static int connection_waits(struct mg_context *ctx);
static int resume_listeners(struct mg_context *ctx, int wait_ms);
static int accept_new_connection(const struct socket_record *listener, struct mg_context *ctx,
                                 struct socket_record *sock);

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

/* Puts every listener into the sets of the accepting workers (op
 * EPOLL_CTL_ADD) or takes it out of them (EPOLL_CTL_DEL); 0 when a set
 * refused. */
static int move_listeners(struct mg_context *ctx, int op) {
  int moved = 1;
  for (struct socket_record *l = ctx->listeners; l != nullptr; l = l->next) {
    for (int i = 0; i < ctx->handout_count; i++) {
      struct epoll_event ev;
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.ptr = l;
      moved &= epoll_ctl(ctx->worker_sets[i].epoll_fd, op, l->handle, &ev) == 0;
    }
  }
  return moved;
}

int watch_listeners(struct mg_context *ctx) {
  MutexLock lock(&ctx->listen_lock);
  return move_listeners(ctx, EPOLL_CTL_ADD);
}

/* Takes the listeners out of the sets until there is room (resume_ms 0)
 * or resume_ms passes; the accept thread looks at once. */
static void pause_listeners(struct mg_context *ctx, int64_t resume_ms) {
  {
    MutexLock lock(&ctx->listen_lock);
    if (ctx->listeners_paused) return;
    move_listeners(ctx, EPOLL_CTL_DEL);
    ctx->listeners_paused = 1;
    ctx->listeners_resume_ms = resume_ms;
    ctx->listeners_cut = 0;
  }
  signal_event(ctx->room_fd);
}

/* Whether a connection waits at a listener. */
static int connection_waits(struct mg_context *ctx) {
  for (const struct socket_record *l = ctx->listeners; l != nullptr; l = l->next) {
    struct pollfd fd = {l->handle, POLLIN, 0};
    if (poll(&fd, 1, 0) == 1) return 1;
  }
  return 0;
}

/* Puts paused listeners back once there is room, or their back-off is
 * over. Full, a connection that waits, and that no worker is taking,
 * makes it cut the longest-idle connection, once a pause: room_fd tells
 * when one ends. Gives the milliseconds until the accept thread should
 * look again, at most wait_ms. */
static int resume_listeners(struct mg_context *ctx, int wait_ms) {
  MutexLock lock(&ctx->listen_lock);
  if (!ctx->listeners_paused) return wait_ms;
  int64_t resume = ctx->listeners_resume_ms, now = monotonic_ms();
  if (resume != 0 && now < resume) return resume - now < wait_ms ? (int)(resume - now) : wait_ms;
  if (resume == 0 && ctx->connection_count.load() >= ctx->max_connections) {
    /* An accept under way may be of the connection that waits. */
    if (ctx->accepts_running.load() > 0) return 1;
    if (!ctx->listeners_cut && connection_waits(ctx)) {
      cut_longest_idle(ctx);
      ctx->listeners_cut = 1;
    }
    return wait_ms;
  }
  move_listeners(ctx, EPOLL_CTL_ADD);
  ctx->listeners_paused = 0;
  return wait_ms;
}

/* Accepts a connection of listener into sock: 1 when one came, 0 when
 * none was waiting or the ACL refused it, -1 when the process is out of
 * descriptors or memory: the connection then stays waiting. */
static int accept_new_connection(const struct socket_record *listener, struct mg_context *ctx,
                                 struct socket_record *sock) {
  *sock = {};
  sock->local_address = listener->local_address;
  socklen_t length = sizeof sock->remote_address.sin;
  sock->handle = accept4(listener->handle, (struct sockaddr *)&sock->remote_address.sin, &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (sock->handle < 0)
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? -1 : 0;
  sock->remote_address.length = length;
  const char *acl = ctx->option_values[ACCESS_CONTROL_LIST];
  if (acl != nullptr && check_acl(ctx, &sock->remote_address, acl) == 0) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sock->remote_address.sin.sin_addr, text, sizeof text);
    log_context_error(ctx, "%s: %s is not allowed to connect", "accept_new_connection", text);
    close(sock->handle);
    return 0;
  }
  sock->ssl_port = listener->ssl_port;
  sock->proxy_port = listener->proxy_port;
  return 1;
}

int take_listener_event(struct mg_context *ctx, struct worker_set *self, const void *tag,
                        struct spare_blocks *spare) {
  const struct socket_record *listener = ctx->listeners;
  while (listener != nullptr && listener != tag) listener = listener->next;
  if (listener == nullptr) return 0;
  /* One accept an event: the listener, level-triggered, is reported again
   * while connections wait, and a worker takes its other ready connections
   * between them (measured: more per event left the others idle, and cost
   * an accept that finds none). */
  if (ctx->stop_state.load() != 0) return 1;
  /* Workers accept side by side: the room is counted before the accept,
   * and the count given back before the accept counts as done. */
  ctx->accepts_running.fetch_add(1);
  struct socket_record sock;
  int taken = 0;
  int full = ctx->connection_count.fetch_add(1) >= ctx->max_connections;
  if (!full) taken = accept_new_connection(listener, ctx, &sock);
  if (taken != 1) uncount_connection(ctx);
  ctx->accepts_running.fetch_sub(1);
  if (full) {
    pause_listeners(ctx, 0);
  } else if (taken < 0) {
    /* Out of descriptors, the waiting connection would be reported at once
     * for ever: the listeners rest until some are freed. */
    pause_listeners(ctx, monotonic_ms() + ACCEPT_BACKOFF_MS);
  } else if (taken == 1) {
    hold_connection(ctx, self, &sock, spare);
  }
  return 1;
}

/* Waits for the stop, the room wake-ups and the next deadline, and puts
 * paused listeners back. Kept file descriptors past their validity are
 * closed here too. The listeners are closed once no worker runs: a worker
 * may still hold one's event. */
void accept_loop(struct mg_context *ctx) {
  int64_t next_expiry = 0;
  while (ctx->stop_state.load() == 0) {
    int wait_ms = resume_listeners(ctx, watch_held_workers(ctx, expire_deadlines(ctx)));
    int64_t now = monotonic_ms();
    if (now >= next_expiry) {
      file_cache_expire(ctx);
      next_expiry = now + FILE_CACHE_VALIDITY_MS / 4;
    }
    struct pollfd fds[2] = {{ctx->wakeup_fd, POLLIN, 0}, {ctx->room_fd, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) < 0) {
      if (errno != EINTR) sleep(1);
      continue;
    }
    if (fds[1].revents & POLLIN) {
      drain_event(ctx->room_fd);
    }
  }
  {
    MutexLock lock(&ctx->pool_lock);
    while (ctx->worker_count != 0) ctx->worker_exited.wait(&ctx->pool_lock);
  }
  close_listeners(ctx);
  stop_websockets(ctx);
  release_held_connections(ctx);
  ctx->stop_state = 2; /* the context may be freed from here on */
}
