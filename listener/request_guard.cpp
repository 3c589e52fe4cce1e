/*
 * request_guard.cpp: the listener's guard against web pages of other sites
 * and against DNS rebinding. It looks at every request on its worker thread
 * before anything of it goes to Lua, so that a refused request runs no
 * handler:
 *
 * - Host. A page whose own name its author makes resolve to this machine
 *   (DNS rebinding) is the same origin as its own site to the browser, and
 *   could read every answer; its requests carry that name as Host. Only
 *   names that no stranger can point here are taken: IP literals,
 *   "localhost" and the names under it (RFC 6761 keeps them on loopback,
 *   and browsers resolve them so themselves, never through DNS), this
 *   machine's host name and its mDNS name NAME.local (the name Avahi
 *   announces), and the names the application adds. Others get 403.
 * - Origin. A page of any site can make the browser send a GET (an <img>)
 *   or a form POST here; it cannot read the answer, but the handler ran.
 *   Browsers name the sending page's origin in Origin (and, where they send
 *   no Origin, say "cross-site" in Sec-Fetch-Site): a request from another
 *   origin than the server's own (the scheme of the port and the request's
 *   Host) gets 403 unless the application allows that origin. "null"
 *   (sandboxed frames, files) is another origin. Requests without either
 *   header, from curl, applications and devices, go on as they are.
 * - CORS for allowed origins: their preflight (OPTIONS with
 *   Access-Control-Request-Method) is answered here with 204; their other
 *   requests go on marked with the origin, and the Lua side adds
 *   Access-Control-Allow-Origin to the answer.
 *
 * A refusal is answered here and logged by the Lua side: a note, not a
 * request, goes on the request queue.
 */
#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "listener.h"

/* A DNS name has at most 253 bytes: a longer host is none of those taken. */
enum { kHostSize = 256, kOriginSize = 300 };
/* Of a refused value, at most this many bytes go to the log. */
static const size_t kLoggedBytes = 200;
/* How many seconds a browser may keep a preflight's answer. */
static const char kPreflightMaxAge[] = "600";

static const char kNotOurName[] = "This server does not answer for that host name.";
static const char kOtherOrigin[] = "This server does not answer pages of other web origins.";

/* A Host value or the authority of an origin, taken apart. */
struct Authority {
  char host[kHostSize]; /* lower case; an IPv6 address with its brackets */
  long port;            /* 0 when none is given */
};

struct Origin {
  int https;
  Authority authority;
};

static int parse_authority(const char *text, size_t len, Authority *a);
static int parse_origin(const char *text, Origin *o);
static int is_ip_literal(const char *host);
static int is_localhost(const char *name, size_t len);
static int is_machine_name(const char *name, size_t len);
static int list_has(const char *list, const char *item, size_t len);
static int host_allowed(Listener *self, const Authority *a);
static long port_or_default(const Authority *a, int https);
static int same_origin(const Origin *o, const Authority *host, int https);
static int origin_allowed(Listener *self, const Origin *o);
static void quote_for_log(const char *value, char *out, size_t size);
static void refuse(Listener *self, struct mg_connection *conn, const struct mg_request_info *info,
                   const char *header, const char *value, const char *why);
static void answer_preflight(struct mg_connection *conn, const char *origin, const char *method);

/* authority = host [ ":" port ]
 * host      = "[" IPv6 "]" / name-or-IPv4     (up to the first ":")
 * port      = 1*5DIGIT, 1 to 65535
 * The host is copied in lower case. */
static int parse_authority(const char *text, size_t len, Authority *a) {
  size_t host_len;
  if (len > 0 && text[0] == '[') {
    const char *close = static_cast<const char *>(memchr(text, ']', len));
    if (close == nullptr) return 0;
    host_len = static_cast<size_t>(close - text) + 1;
  } else {
    const char *colon = static_cast<const char *>(memchr(text, ':', len));
    host_len = colon != nullptr ? static_cast<size_t>(colon - text) : len;
  }
  if (host_len == 0 || host_len >= sizeof a->host) return 0;
  for (size_t i = 0; i < host_len; i++)
    a->host[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
  a->host[host_len] = '\0';
  a->port = 0;
  const char *p = text + host_len, *end = text + len;
  if (p == end) return 1;
  if (*p++ != ':' || p == end || end - p > 5) return 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return 0;
    a->port = a->port * 10 + (*p - '0');
  }
  return a->port > 0 && a->port < 65536;
}

/* origin = ("http" / "https") "://" authority, the scheme in any case.
 * Anything else, "null" among them, names no origin this server takes. */
static int parse_origin(const char *text, Origin *o) {
  size_t scheme = strncasecmp(text, "http://", 7) == 0    ? 7
                  : strncasecmp(text, "https://", 8) == 0 ? 8
                                                          : 0;
  if (scheme == 0) return 0;
  o->https = scheme == 8;
  return parse_authority(text + scheme, strlen(text + scheme), &o->authority);
}

static int is_ip_literal(const char *host) {
  unsigned char address[16];
  size_t len = strlen(host);
  if (host[0] != '[') return inet_pton(AF_INET, host, address) == 1;
  char inner[kHostSize];
  if (len < 2 || host[len - 1] != ']') return 0;
  memcpy(inner, host + 1, len - 2);
  inner[len - 2] = '\0';
  return inet_pton(AF_INET6, inner, address) == 1;
}

static int is_localhost(const char *name, size_t len) {
  static const char kLocalhost[] = "localhost";
  const size_t n = sizeof kLocalhost - 1;
  if (len == n) return memcmp(name, kLocalhost, n) == 0;
  return len > n + 1 && name[len - n - 1] == '.' && memcmp(name + len - n, kLocalhost, n) == 0;
}

/* The host name, its first label, and that label under ".local": Avahi
 * announces the first label. Read for each request that needs it, so that
 * a new host name counts at once. */
static int is_machine_name(const char *name, size_t len) {
  char machine[kHostSize];
  if (gethostname(machine, sizeof machine) != 0) return 0;
  machine[sizeof machine - 1] = '\0';
  size_t full = strlen(machine);
  size_t label = strcspn(machine, ".");
  if (label == 0) return 0;
  if ((len == full || len == label) && strncasecmp(name, machine, len) == 0) return 1;
  return len == label + 6 && strncasecmp(name, machine, label) == 0 &&
         memcmp(name + label, ".local", 6) == 0;
}

/* Whether the comma-separated list holds the item. */
static int list_has(const char *list, const char *item, size_t len) {
  if (list == nullptr) return 0;
  for (const char *p = list;;) {
    const char *comma = strchr(p, ',');
    size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    if (n == len && memcmp(p, item, len) == 0) return 1;
    if (comma == nullptr) return 0;
    p = comma + 1;
  }
}

static int host_allowed(Listener *self, const Authority *a) {
  if (is_ip_literal(a->host)) return 1;
  size_t len = strlen(a->host);
  /* "name." is the same name, written as absolute. */
  if (len > 1 && a->host[len - 1] == '.') len--;
  if (is_localhost(a->host, len)) return 1;
  {
    MutexLock hold(&self->guard_lock);
    if (list_has(self->allowed_hosts, a->host, len)) return 1;
  }
  return is_machine_name(a->host, len);
}

static long port_or_default(const Authority *a, int https) {
  return a->port != 0 ? a->port : https ? 443 : 80;
}

/* The server's own origin is the scheme of the port the request came on
 * and the request's Host. */
static int same_origin(const Origin *o, const Authority *host, int https) {
  return o->https == https && strcmp(o->authority.host, host->host) == 0 &&
         port_or_default(&o->authority, o->https) == port_or_default(host, https);
}

/* The list holds origins as ZoHttpServer.lua writes them: scheme and host in
 * lower case, the port only when it is not the scheme's default. */
static int origin_allowed(Listener *self, const Origin *o) {
  char text[kOriginSize];
  const char *scheme = o->https ? "https" : "http";
  long port = o->authority.port == (o->https ? 443 : 80) ? 0 : o->authority.port;
  if (port != 0)
    snprintf(text, sizeof text, "%s://%s:%ld", scheme, o->authority.host, port);
  else
    snprintf(text, sizeof text, "%s://%s", scheme, o->authority.host);
  MutexLock hold(&self->guard_lock);
  return list_has(self->allowed_origins, text, strlen(text));
}

/* The value in quotes, cut at kLoggedBytes; a byte outside printable ASCII,
 * a quote or a backslash is written \xNN, so the log line shows exactly
 * what came and nothing in it acts on a terminal. */
static void quote_for_log(const char *value, char *out, size_t size) {
  size_t n = 0;
  out[n++] = '"';
  size_t i = 0;
  for (; value[i] != '\0' && i < kLoggedBytes && n + 6 < size; i++) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
      n += static_cast<size_t>(snprintf(out + n, size - n, "\\x%02x", c));
    else
      out[n++] = static_cast<char>(c);
  }
  out[n++] = '"';
  if (value[i] != '\0' && n + 4 < size) {
    memcpy(out + n, "...", 3);
    n += 3;
  }
  out[n] = '\0';
}

/* Answers 403 and sends the main thread the note to log. */
static void refuse(Listener *self, struct mg_connection *conn, const struct mg_request_info *info,
                   const char *header, const char *value, const char *why) {
  mg_send_error_reply(conn, 403, "Forbidden", why);
  char quoted[kLoggedBytes * 4 + 8];
  quote_for_log(value, quoted, sizeof quoted);
  char line[sizeof quoted + 160];
  uint32_t ip = info->remote_ip;
  snprintf(line, sizeof line, "Refused a request from %u.%u.%u.%u with %s %s (403): %s",
           (ip >> 24) & 255, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, header, quoted, why);
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  ZoTransitCargo_newTable(c, 1);
  ZoTransitCargo_pushString(c, "refused");
  ZoTransitCargo_pushString(c, line);
  listener_post(self, c);
}

/* The answer allows the method and the headers that were asked for: the
 * origin is trusted with every one of them. The connection ends after it,
 * as its Connection header says. */
static void answer_preflight(struct mg_connection *conn, const char *origin, const char *method) {
  const char *headers = mg_get_header(conn, "Access-Control-Request-Headers");
  const char *network = mg_get_header(conn, "Access-Control-Request-Private-Network");
  /* The fixed text below is under 400 bytes. */
  size_t size = strlen(origin) + strlen(method) + (headers != nullptr ? strlen(headers) : 0) + 400;
  char *text = static_cast<char *>(malloc(size));
  if (text == nullptr) {
    mg_send_error_reply(conn, 503, "Service Unavailable", "Cannot answer the preflight");
    return;
  }
  size_t n = static_cast<size_t>(snprintf(text, size,
                                          "HTTP/1.1 204 No Content\r\n"
                                          "Access-Control-Allow-Origin: %s\r\n"
                                          "Access-Control-Allow-Methods: %s\r\n",
                                          origin, method));
  if (headers != nullptr)
    n += static_cast<size_t>(
        snprintf(text + n, size - n, "Access-Control-Allow-Headers: %s\r\n", headers));
  /* Chromium asks before a public page may call a private address. */
  if (network != nullptr && strcasecmp(network, "true") == 0)
    n += static_cast<size_t>(
        snprintf(text + n, size - n, "Access-Control-Allow-Private-Network: true\r\n"));
  n += static_cast<size_t>(
      snprintf(text + n, size - n,
               "Access-Control-Max-Age: %s\r\n"
               "Vary: Origin, Access-Control-Request-Method, Access-Control-Request-Headers\r\n"
               "Connection: close\r\n\r\n",
               kPreflightMaxAge));
  mg_hand_back(conn, text, n, 0);
  free(text);
}

int listener_guard_request(Listener *self, struct mg_connection *conn,
                           const struct mg_request_info *info, const char **cors_origin) {
  *cors_origin = nullptr;
  /* HTTP/1.0 may come without Host: no browser sends that. */
  const char *host_value = mg_get_header(conn, "Host");
  int has_host = host_value != nullptr && host_value[0] != '\0';
  Authority host;
  if (has_host &&
      (!parse_authority(host_value, strlen(host_value), &host) || !host_allowed(self, &host))) {
    refuse(self, conn, info, "Host", host_value, kNotOurName);
    return 0;
  }

  const char *origin_value = mg_get_header(conn, "Origin");
  if (origin_value == nullptr) {
    const char *site = mg_get_header(conn, "Sec-Fetch-Site");
    if (site == nullptr || strcasecmp(site, "cross-site") != 0) return 1;
    refuse(self, conn, info, "Sec-Fetch-Site", site, kOtherOrigin);
    return 0;
  }
  Origin origin;
  int parsed = parse_origin(origin_value, &origin);
  if (parsed && has_host && same_origin(&origin, &host, info->is_ssl)) return 1;
  if (!parsed || !origin_allowed(self, &origin)) {
    refuse(self, conn, info, "Origin", origin_value, kOtherOrigin);
    return 0;
  }
  const char *method = mg_get_header(conn, "Access-Control-Request-Method");
  if (method != nullptr && info->request_method != nullptr &&
      strcmp(info->request_method, "OPTIONS") == 0) {
    answer_preflight(conn, origin_value, method);
    return 0;
  }
  *cors_origin = origin_value;
  return 1;
}

int listener_guard_set_lists(Listener *self, const char *hosts, const char *origins) {
  char *h = hosts[0] != '\0' ? strdup(hosts) : nullptr;
  char *o = origins[0] != '\0' ? strdup(origins) : nullptr;
  if ((hosts[0] != '\0' && h == nullptr) || (origins[0] != '\0' && o == nullptr)) {
    free(h);
    free(o);
    return 0;
  }
  {
    MutexLock hold(&self->guard_lock);
    std::swap(self->allowed_hosts, h);
    std::swap(self->allowed_origins, o);
  }
  free(h);
  free(o);
  return 1;
}

void listener_guard_free_lists(Listener *self) {
  MutexLock hold(&self->guard_lock);
  free(self->allowed_hosts);
  free(self->allowed_origins);
  self->allowed_hosts = nullptr;
  self->allowed_origins = nullptr;
}
