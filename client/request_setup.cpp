/*
 * request_setup.cpp: turns post's parameter table into a prepared libcurl
 * easy handle: the URL, the method and body mode, time-outs, proxy
 * credentials, the cookie store and the request headers; and changes it for
 * a redirect that is followed. Arguments are read, and their errors raised,
 * in the order the Lua client relies on; everything opened so far belongs
 * to the request record, so a raise on the way leaks nothing.
 */
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "http_client.h"

static const char kUserAgent[] = "Corvane Brightwell Tessellane";
static const lua_Number kDefaultTimeoutSeconds = 1800;
/* The time-out goes to the library in milliseconds as a 32-bit count. */
static const long kMaxTimeoutSeconds = 2147483;

static int push_setup_error(lua_State *L, int code, const char *fmt, const char *detail) {
  char message[512];
  snprintf(message, sizeof message, fmt, detail);
  return request_push_error(L, code, message);
}

/* ---- reading the parameter table ----------------------------------------- */

/* A string field that must not hold zero bytes, since libcurl takes C texts. */
static const char *check_text_field(lua_State *L, const char *key, int *hasZero) {
  size_t len;
  const char *s = ZoLuaTable_checkNativeString(L, 1, key, &len);
  if (strlen(s) != len) *hasZero = 1;
  return s;
}

/* totalSize is a 32-bit unsigned count whose all-bits value (or -1) means
 * no size; values outside that range are refused rather than wrapped. */
static void read_total_size(lua_State *L, HttpRequest *req) {
  lua_Number n = ZoLuaTable_optNumber(L, 1, "totalSize", -1);
  if (n == -1 || n == 4294967295.0) return;
  if (!(n >= 0 && n < 4294967295.0)) luaL_argerror(L, 1, "totalSize must be a 32-bit byte count");
  req->hasSize = 1;
  req->totalSize = (uint32_t)n;
}

static long whole_seconds(lua_Number t) {
  if (!(t > 0)) return 0; /* 0, negative or NaN: the library's own time-outs */
  if (t > kMaxTimeoutSeconds) return kMaxTimeoutSeconds;
  return (long)t;
}

/* Pushes field `key` of the parameter table, which must hold an object
 * (the host's check then tells its kind); returns its stack index. */
static int push_object_field(lua_State *L, const char *key, const char *what) {
  lua_getfield(L, 1, key);
  if (lua_type(L, -1) != LUA_TUSERDATA)
    luaL_error(L, "field '%s' must be %s, not %s", key, what, luaL_typename(L, -1));
  return lua_gettop(L);
}

/* Steps that may raise: every scalar parameter, and for a streamed upload
 * its parts list, or the queue and the action (a parts upload has them only
 * with a progress function), which the record holds from here on. */
static void read_parameters(lua_State *L, HttpRequest *req, int *hasZero, lua_Number *port) {
  req->protocol = check_text_field(L, "protocol", hasZero);
  req->server = check_text_field(L, "server", hasZero);
  *port = ZoLuaTable_optNumber(L, 1, "port", 0);
  req->objectName = check_text_field(L, "objectName", hasZero);
  req->formdata = ZoLuaTable_checkNativeString(L, 1, "formdata", &req->formdataLen);
  size_t verbLen;
  req->verb = ZoLuaTable_optNativeString(L, 1, "verb", "POST", &verbLen);
  if (strlen(req->verb) != verbLen) *hasZero = 1;
  req->timeoutSeconds =
      whole_seconds(ZoLuaTable_optNumber(L, 1, "timeout", kDefaultTimeoutSeconds));
  read_total_size(L, req);
  int streamed = (strcmp(req->verb, "POST") == 0 || strcmp(req->verb, "PUT") == 0) &&
                 req->formdataLen == 0 && req->hasSize;
  req->bodySource = req->formdataLen ? BODY_FIXED : BODY_NONE;
  if (!streamed) return;
  lua_getfield(L, 1, "parts");
  int parts = lua_istable(L, -1);
  if (parts) upload_read_parts(L, req, lua_gettop(L));
  lua_pop(L, 1);
  req->bodySource = parts ? BODY_PARTS : BODY_QUEUE;
  if (parts) {
    /* A parts upload without a progress function needs no main thread. */
    lua_getfield(L, 1, "progressQueue");
    int withProgress = !lua_isnil(L, -1);
    if (withProgress) req->progressQueue = ZoTransitQueue_checkRetainFromLua(L, lua_gettop(L));
    lua_pop(L, 1);
    if (!withProgress) return;
  }
  req->queue =
      ZoTransitQueue_checkRetainFromLua(L, push_object_field(L, "dataQueue", "a transit queue"));
  req->action =
      ZoMainThreadAction_copy(L, push_object_field(L, "dataAction", "a main-thread action"));
  lua_pop(L, 2);
}

/* A POST or PUT of totalSize bytes from the queue or the parts. */
static int is_streamed(const HttpRequest *req) {
  return req->bodySource == BODY_QUEUE || req->bodySource == BODY_PARTS;
}

/* ---- the URL --------------------------------------------------------------- */

static int is_host_byte(unsigned char c) {
  return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c >= 0x80;
}

static int is_ipv6_literal(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!isxdigit((unsigned char)s[i]) && s[i] != ':' && s[i] != '.') return 0;
  return n > 0;
}

/* The host part of the URL: a host name, or an IPv6 address, bracketed.
 * Anything that would let the server text end the authority early (a "/",
 * "@", "?" or "#") is refused. Returns 0 when the name is not usable. */
static int format_host(const char *server, char *out, size_t outSize) {
  size_t n = strlen(server);
  if (n == 0 || n + 3 > outSize) return 0;
  if (server[0] == '[' && server[n - 1] == ']' && is_ipv6_literal(server + 1, n - 2)) {
    memcpy(out, server, n + 1);
    return 1;
  }
  if (strchr(server, ':')) {
    if (!is_ipv6_literal(server, n)) return 0;
    snprintf(out, outSize, "[%s]", server);
    return 1;
  }
  for (size_t i = 0; i < n; i++)
    if (!is_host_byte((unsigned char)server[i])) return 0;
  memcpy(out, server, n + 1);
  return 1;
}

/* The request target as it goes on the request line: blanks, control bytes,
 * non-ASCII bytes and "#" are percent-encoded, everything else (escapes the
 * caller made included) is kept. */
static int append_object_name(ByteBuffer *url, const char *objectName) {
  static const char hex[] = "0123456789ABCDEF";
  if (objectName[0] == '\0') return bytebuffer_append(url, "/", 1);
  for (const unsigned char *p = (const unsigned char *)objectName; *p; p++) {
    if (*p <= 0x20 || *p >= 0x7f || *p == '#') {
      char esc[3] = {'%', hex[*p >> 4], hex[*p & 15]};
      if (!bytebuffer_append(url, esc, 3)) return 0;
    } else if (!bytebuffer_append(url, (const char *)p, 1)) {
      return 0;
    }
  }
  return 1;
}

static int build_url(HttpRequest *req, char *why, size_t whySize) {
  char host[1024];
  if (!format_host(req->server, host, sizeof host)) {
    snprintf(why, whySize, "server \"%.200s\" is not a host name", req->server);
    return 0;
  }
  if (req->objectName[0] != '\0' && req->objectName[0] != '/') {
    snprintf(why, whySize, "object name \"%.200s\" does not begin with \"/\"", req->objectName);
    return 0;
  }
  ByteBuffer url = {};
  char prefix[1100];
  int n = snprintf(prefix, sizeof prefix, "%s://%s:%d", req->secure ? "https" : "http", host,
                   req->port);
  if (!bytebuffer_append(&url, prefix, (size_t)n) || !append_object_name(&url, req->objectName) ||
      !bytebuffer_append(&url, "", 1)) {
    bytebuffer_free(&url);
    snprintf(why, whySize, "out of memory");
    return 0;
  }
  req->url = url.data;
  return 1;
}

/* ---- method and body ----------------------------------------------------- */

/* RFC 9110 token characters, which is what a method may hold. */
static int is_token(const char *s) {
  if (!*s) return 0;
  for (; *s; s++)
    if (!isalnum((unsigned char)*s) && !strchr("!#$%&'*+-.^_`|~", *s)) return 0;
  return 1;
}

/* A streamed POST or PUT announces totalSize and reads its pieces through
 * the read callback (set with the other callbacks); GET and HEAD without a
 * body send none; every other request sends formdata as a fixed body with
 * its length, possibly 0. libcurl announces the length of what it sends,
 * on this request only. Returns 1 when the method sends a body. */
static int set_method_and_body(HttpRequest *req) {
  CURL *h = req->easy;
  int isPost = strcmp(req->verb, "POST") == 0;
  if (is_streamed(req)) {
    if (isPost) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req->totalSize);
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, (curl_off_t)req->totalSize);
    }
    return 1;
  }
  if (strcmp(req->verb, "HEAD") == 0) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return 0;
  }
  if (strcmp(req->verb, "GET") == 0 && req->formdataLen == 0) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return 0;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req->formdataLen);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req->formdata);
  if (!isPost) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req->verb);
  return 1;
}

/* ---- time-outs, proxy, TLS --------------------------------------------------- */

/* The time-out bounds the wait for the connection here; each wait for the
 * next bytes in either direction is bounded by the transfer's progress
 * callback. Never the whole transfer, so long downloads go on. */
static void set_timeouts(HttpRequest *req) {
  if (req->timeoutSeconds == 0) return;
  curl_easy_setopt(req->easy, CURLOPT_CONNECTTIMEOUT, req->timeoutSeconds);
}

/* The proxy itself comes from the environment (http_proxy, https_proxy,
 * no_proxy), which libcurl reads for every transfer. */
static void set_proxy_credentials(HttpRequest *req) {
  char *user, *password;
  if (!client_copy_proxy_credentials(&user, &password)) return;
  curl_easy_setopt(req->easy, CURLOPT_PROXYUSERNAME, user);
  curl_easy_setopt(req->easy, CURLOPT_PROXYPASSWORD, password);
  /* A streamed body cannot be sent twice, so it cannot wait for the
   * proxy's challenge: it goes with Basic credentials from the start. */
  curl_easy_setopt(req->easy, CURLOPT_PROXYAUTH, is_streamed(req) ? CURLAUTH_BASIC : CURLAUTH_ANY);
  free(user);
  free(password);
  req->proxyCredentialsApplied = 1;
}

/* The system's certificate store, which OpenSSL's own variables may point
 * elsewhere; certificate errors are never ignored. */
static void set_certificate_store(HttpRequest *req) {
  const char *file = getenv("SSL_CERT_FILE");
  const char *dir = getenv("SSL_CERT_DIR");
  if (file && *file) {
    curl_easy_setopt(req->easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(req->easy, CURLOPT_PROXY_CAINFO, file);
  }
  if (dir && *dir) {
    curl_easy_setopt(req->easy, CURLOPT_CAPATH, dir);
    curl_easy_setopt(req->easy, CURLOPT_PROXY_CAPATH, dir);
  }
}

/* ---- request headers ----------------------------------------------------- */

static int find_header_line(const HttpRequest *req, const char *field, size_t fieldLen) {
  for (size_t i = 0; i < req->headerLineCount; i++) {
    const char *text = req->headerLines[i];
    if (strncasecmp(text, field, fieldLen) == 0 && text[fieldLen] == ':') return (int)i;
  }
  return -1;
}

/* Adds "field:value", or appends ", value" to the line of the same field
 * (names compared without case, as HTTP does). Cookie lines join with "; "
 * instead, the one separator a Cookie header may hold. 0 when memory ran
 * out. */
static int add_header_line(HttpRequest *req, const char *field, size_t fieldLen, const char *value,
                           size_t valueLen) {
  int at = find_header_line(req, field, fieldLen);
  if (at >= 0) {
    if (valueLen == 0) return 1;
    char *old = req->headerLines[at];
    size_t oldLen = strlen(old);
    int hadValue = old[oldLen - 1] != ':';
    char *text = (char *)realloc(old, oldLen + valueLen + 3);
    if (!text) return 0;
    if (hadValue) {
      memcpy(text + oldLen, fieldLen == 6 && strncasecmp(field, "Cookie", 6) == 0 ? "; " : ", ", 2);
      oldLen += 2;
    }
    memcpy(text + oldLen, value, valueLen);
    text[oldLen + valueLen] = '\0';
    req->headerLines[at] = text;
    return 1;
  }
  if (req->headerLineCount == req->headerLineCap) {
    size_t cap = req->headerLineCap ? req->headerLineCap * 2 : 8;
    char **lines = (char **)realloc(req->headerLines, cap * sizeof *lines);
    if (!lines) return 0;
    req->headerLines = lines;
    req->headerLineCap = cap;
  }
  char *text = (char *)malloc(fieldLen + valueLen + 2);
  if (!text) return 0;
  memcpy(text, field, fieldLen);
  text[fieldLen] = ':';
  memcpy(text + fieldLen + 1, value, valueLen);
  text[fieldLen + 1 + valueLen] = '\0';
  req->headerLines[req->headerLineCount++] = text;
  return 1;
}

static void remove_header_line(HttpRequest *req, int at) {
  free(req->headerLines[at]);
  memmove(req->headerLines + at, req->headerLines + at + 1,
          (req->headerLineCount - (size_t)at - 1) * sizeof *req->headerLines);
  req->headerLineCount--;
}

/* A field is a token; a value holds no line break or zero byte, which would
 * let it add header lines of its own. */
static int is_header_text(const char *field, size_t fieldLen, const char *value, size_t valueLen) {
  if (fieldLen == 0) return 0;
  for (size_t i = 0; i < fieldLen; i++)
    if (!isalnum((unsigned char)field[i]) && !strchr("!#$%&'*+-.^_`|~", field[i])) return 0;
  for (size_t i = 0; i < valueLen; i++)
    if (value[i] == '\r' || value[i] == '\n' || value[i] == '\0') return 0;
  return 1;
}

/* Applies the entries of the header list at index h, from 1 up to the first
 * nil. Returns 0, or the number of error results pushed when a header could
 * not be added. Raises when an entry lacks a string field or value. */
static int apply_header_entries(lua_State *L, HttpRequest *req, int h, int *sawAccept) {
  for (int i = 1;; i++) {
    lua_rawgeti(L, h, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return 0;
    }
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      continue;
    }
    int e = lua_gettop(L);
    size_t valueLen, fieldLen;
    const char *value = ZoLuaTable_checkNativeString(L, e, "value", &valueLen);
    const char *field = ZoLuaTable_checkNativeString(L, e, "field", &fieldLen);
    if (!req->noCookies && strcmp(field, "Cookie") == 0) {
      /* The store sends it with this request and later ones to the URL. */
      cookie_store_add(req->easy, req, value, valueLen);
      lua_pop(L, 1);
      continue;
    }
    if (strcasecmp(field, "Content-Length") == 0) {
      /* libcurl announces the length of the body it sends, on the request
       * that carries it; a length of the caller's would go with a redirect's
       * GET too, and leave the server waiting for a body. */
      lua_pop(L, 1);
      continue;
    }
    if (strcmp(field, "Accept") == 0 && !*sawAccept) {
      *sawAccept = 1;
      int at = find_header_line(req, "Accept", 6);
      if (at >= 0) remove_header_line(req, at);
    }
    if (!is_header_text(field, fieldLen, value, valueLen))
      return push_setup_error(L, ZO_ERROR_INVALID_HEADER, "The supplied header is invalid (%.200s)",
                              field);
    if (!add_header_line(req, field, fieldLen, value, valueLen))
      return push_setup_error(L, ZO_ERROR_INTERNAL, "%s", "Out of memory");
    lua_pop(L, 1);
  }
}

/* The header list as libcurl takes it. "Expect:" keeps libcurl from waiting
 * for a 100 Continue; without a Content-Type entry a request with a body
 * gets none, rather than libcurl's form type. */
static int install_headers(HttpRequest *req, int sendsBody) {
  curl_slist_free_all(req->headers);
  req->headers = nullptr;
  struct curl_slist *list = nullptr;
  for (size_t i = 0; i < req->headerLineCount; i++) {
    const char *text = req->headerLines[i];
    size_t len = strlen(text);
    struct curl_slist *next;
    if (text[len - 1] == ':') {
      /* "field;" is how libcurl sends a header with an empty value. */
      char *empty = strdup(text);
      if (!empty) return 0;
      empty[len - 1] = ';';
      next = curl_slist_append(list, empty);
      free(empty);
    } else {
      next = curl_slist_append(list, text);
    }
    if (!next) {
      curl_slist_free_all(list);
      return 0;
    }
    list = next;
  }
  const char *extra[2] = {"Expect:", nullptr};
  if (sendsBody && find_header_line(req, "Content-Type", 12) < 0) extra[1] = "Content-Type:";
  for (int i = 0; i < 2; i++) {
    if (!extra[i]) continue;
    struct curl_slist *next = curl_slist_append(list, extra[i]);
    if (!next) {
      curl_slist_free_all(list);
      return 0;
    }
    list = next;
  }
  req->headers = list;
  curl_easy_setopt(req->easy, CURLOPT_HTTPHEADER, list);
  return 1;
}

/* ---- setup ----------------------------------------------------------------- */

int request_setup(lua_State *L, HttpRequest *req) {
  int hasZero = 0;
  lua_Number port;
  read_parameters(L, req, &hasZero, &port);
  lua_getfield(L, 1, "headers");
  int hidx = lua_istable(L, -1) ? lua_gettop(L) : 0;
  if (hidx) {
    req->noCookies = ZoLuaTable_optBoolean(L, hidx, "disable_automatic_cookies", 0);
    req->noRedirects = ZoLuaTable_optBoolean(L, hidx, "disable_automatic_redirection", 0);
  }

  req->easy = handle_pool_take(!req->noCookies);
  if (!req->easy) return push_setup_error(L, ZO_ERROR_INTERNAL, "%s", "Out of memory");
  CURL *h = req->easy;

  req->secure = strcmp(req->protocol, "https") == 0;
  port = port < 0 ? ceil(port) : floor(port);
  if (hasZero) return push_setup_error(L, ZO_ERROR_INVALID_URL, "%s", "URL text holds a zero byte");
  if (!(port >= 0 && port <= 65535))
    return push_setup_error(L, ZO_ERROR_INVALID_URL, "%s", "Port number out of range");
  req->port = port > 0 ? (int)port : req->secure ? 443 : 80;
  char why[300];
  if (!build_url(req, why, sizeof why))
    return push_setup_error(L, ZO_ERROR_INVALID_URL,
                            "URL using bad/illegal format or missing URL (%s)", why);
  if (!is_token(req->verb))
    return push_setup_error(L, ZO_ERROR_INVALID_PARAMETER, "Invalid request method \"%.100s\"",
                            req->verb);

  curl_easy_setopt(h, CURLOPT_URL, req->url);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, req->errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  /* A body from the queue cannot be sent twice, so it must not go out on a
   * kept connection that may turn out closed (libcurl would send it again
   * on a new one). */
  if (req->bodySource == BODY_QUEUE) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  set_timeouts(req);
  set_proxy_credentials(req);
  set_certificate_store(req);
  int sendsBody = req->sendsBody = set_method_and_body(req);
  if (hidx && req->proxyCredentialsApplied &&
      ZoLuaTable_optBoolean(L, hidx, "ignore_certificate_revocation_for_proxy", 0))
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_NO_REVOKE);

  /* Every request starts with these; responses are never taken from a cache. */
  if (!add_header_line(req, "Accept", 6, "*/*", 3) ||
      !add_header_line(req, "Pragma", 6, "no-cache", 8))
    return push_setup_error(L, ZO_ERROR_INTERNAL, "%s", "Out of memory");
  int sawAccept = 0;
  if (hidx) {
    int n = apply_header_entries(L, req, hidx, &sawAccept);
    if (n) return n;
  }
  if (!install_headers(req, sendsBody))
    return push_setup_error(L, ZO_ERROR_INTERNAL, "%s", "Out of memory");
  lua_settop(L, 2);
  return 0;
}

/* ---- redirects ------------------------------------------------------------ */

/* Headers that describe a body (RFC 9110 15.4: dropped when a redirect
 * turns the request into a GET). */
static int describes_body(const char *line) {
  return strncasecmp(line, "Content-", 8) == 0 ||
         strncasecmp(line, "Transfer-Encoding:", 18) == 0 || strncasecmp(line, "Digest:", 7) == 0;
}

/* Credentials the caller meant for the server it named; a Cookie header
 * line (one that the store did not take) is one too. */
static int is_credential(const char *line) {
  return strncasecmp(line, "Authorization:", 14) == 0 || strncasecmp(line, "Cookie:", 7) == 0;
}

int request_redirect(HttpRequest *req, const char *url, int asGet, int otherServer) {
  for (size_t i = req->headerLineCount; i-- > 0;) {
    const char *line = req->headerLines[i];
    if ((asGet && describes_body(line)) || (otherServer && is_credential(line)))
      remove_header_line(req, (int)i);
  }
  if (asGet) {
    req->verb = "GET";
    req->bodySource = BODY_NONE;
    req->formdataLen = 0;
    curl_easy_setopt(req->easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(req->easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(req->easy, CURLOPT_HTTPGET, 1L);
    req->sendsBody = 0;
  }
  curl_easy_setopt(req->easy, CURLOPT_URL, url);
  return install_headers(req, req->sendsBody);
}

int request_push_error(lua_State *L, int code, const char *message) {
  lua_pushnil(L);
  lua_pushinteger(L, code);
  lua_pushstring(L, message);
  return 3;
}
