/*
 * transfer.cpp: post, the one synchronous exchange of a request on the
 * calling worker thread: sending the body (upload_body.cpp), gathering the
 * final response's head and body, following redirects, and leaving the
 * results on the Lua stack.
 *
 * A request goes: prepared -> sent (one libcurl transfer: connection, kept
 * or new, request, interim and final heads, body) -> either done, or a
 * redirect: checked (the number of hops, the scheme, https to http, whether
 * the body can go again), pointed at its target and sent again. Redirects
 * are followed here rather than by libcurl, so that a redirect that turns a
 * POST into a GET leaves the body and the headers that describe it behind.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "http_client.h"

static const char kRequestMetatable[] = "private_ZoHttpClient.request";
/* A Content-Length up to this size is reserved at once; a larger one (which
 * may be a lie) grows the body as it comes. */
static const curl_off_t kMaxBodyReserve = 256 * 1024 * 1024;
static const long kReceiveBufferSize = 128 * 1024;
static const long kUploadBufferSize = 256 * 1024;
/* As many as libcurl and WinINet follow. */
static const int kMaxRedirects = 20;

/* ---- byte buffers ------------------------------------------------------------ */

int bytebuffer_reserve(ByteBuffer *b, size_t cap) {
  if (cap <= b->cap) return 1;
  char *p =
      b->alloc ? (char *)b->alloc(b->allocUd, b->data, b->cap, cap) : (char *)realloc(b->data, cap);
  if (!p) return 0;
  b->data = p;
  b->cap = cap;
  return 1;
}

int bytebuffer_append(ByteBuffer *b, const char *p, size_t n) {
  if (n > SIZE_MAX - b->len) return 0;
  if (b->len + n > b->cap) {
    size_t cap = b->cap ? b->cap : 256;
    while (cap < b->len + n) cap = cap > SIZE_MAX / 2 ? b->len + n : cap * 2;
    if (!bytebuffer_reserve(b, cap)) return 0;
  }
  if (n) memcpy(b->data + b->len, p, n);
  b->len += n;
  return 1;
}

void bytebuffer_free(ByteBuffer *b) {
  if (b->alloc) {
    if (b->data) b->alloc(b->allocUd, b->data, b->cap, 0);
  } else {
    free(b->data);
  }
  b->data = nullptr;
  b->len = b->cap = 0;
}

/* ---- the request record -------------------------------------------------- */

static void release_upload(HttpRequest *req) {
  if (req->queue) ZoTransitQueue_release(req->queue);
  if (req->action) ZoMainThreadAction_release(req->action);
  if (req->progressQueue) ZoTransitQueue_release(req->progressQueue);
  req->queue = nullptr;
  req->action = nullptr;
  req->progressQueue = nullptr;
}

void request_close(HttpRequest *req) {
  /* The handle, and the connection it keeps, go back to the pool; the
   * header list it points to is freed after the reset. */
  handle_pool_give_back(req->easy, !req->noCookies);
  req->easy = nullptr;
  curl_slist_free_all(req->headers);
  req->headers = nullptr;
  for (size_t i = 0; i < req->headerLineCount; i++) free(req->headerLines[i]);
  free(req->headerLines);
  req->headerLines = nullptr;
  req->headerLineCount = req->headerLineCap = 0;
  free(req->url);
  req->url = nullptr;
  release_upload(req);
  upload_close(req);
  free(req->parts);
  req->parts = nullptr;
  free(req->uploadFailure);
  req->uploadFailure = nullptr;
  bytebuffer_free(&req->rawHeaders);
  bytebuffer_free(&req->body);
  bytebuffer_free(&req->location);
  bytebuffer_free(&req->redirectTarget);
}

static int request_gc(lua_State *L) {
  request_close((HttpRequest *)lua_touserdata(L, 1));
  return 0;
}

static HttpRequest *push_request(lua_State *L) {
  HttpRequest *req = (HttpRequest *)lua_newuserdata(L, sizeof *req);
  memset(req, 0, sizeof *req);
  if (luaL_newmetatable(L, kRequestMetatable)) {
    lua_pushcfunction(L, request_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  req->L = L;
  req->partFd = -1;
  /* The body becomes a Lua string of this state: its memory comes from the
   * same allocator. */
  req->body.alloc = lua_getallocf(L, &req->body.allocUd);
  return req;
}

/* ---- response head --------------------------------------------------------- */

static int is_redirect_code(int code) {
  switch (code) {
    case ZO_ERROR_HTTP_TO_HTTPS_ON_REDIR:
    case ZO_ERROR_HTTPS_TO_HTTP_ON_REDIR:
    case ZO_ERROR_REDIRECT_SCHEME_CHANGE:
    case ZO_ERROR_HTTPS_HTTP_SUBMIT_REDIR:
    case ZO_ERROR_REDIRECT_FAILED:
    case ZO_ERROR_NOT_REDIRECTED:
    case ZO_ERROR_REDIRECT_NEEDS_CONFIRMATION:
      return 1;
    default:
      return 0;
  }
}

static void start_response(HttpRequest *req, const char *line, size_t len) {
  req->rawHeaders.len = 0;
  req->body.len = 0;
  req->location.len = 0;
  req->headComplete = req->finalHead = 0;
  req->responseStatus = 0;
  const char *sp = (const char *)memchr(line, ' ', len);
  if (sp) req->responseStatus = strtol(sp + 1, nullptr, 10);
}

/* Called with each header line of every response, interim responses and a
 * proxy's answers to CONNECT included; the raw text keeps the last
 * response's lines only, each ended by CR LF. Trailers after a body are not
 * part of it. */
static size_t header_callback(char *buffer, size_t size, size_t nitems, void *userdata) {
  HttpRequest *req = (HttpRequest *)userdata;
  size_t total = size * nitems, len = total;
  request_note_activity(req);
  while (len && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r')) len--;
  int statusLine = len >= 5 && memcmp(buffer, "HTTP/", 5) == 0;
  if (statusLine && (req->headComplete || req->rawHeaders.len == 0))
    start_response(req, buffer, len);
  else if (req->headComplete)
    return total;
  if (len == 0) {
    req->headComplete = 1;
    req->finalHead = req->responseStatus >= 200;
    return total;
  }
  if (len > 9 && strncasecmp(buffer, "Location:", 9) == 0) {
    const char *v = buffer + 9;
    size_t vlen = len - 9;
    while (vlen && (*v == ' ' || *v == '\t')) v++, vlen--;
    req->location.len = 0;
    if (!bytebuffer_append(&req->location, v, vlen)) req->outOfMemory = 1;
  }
  if (!bytebuffer_append(&req->rawHeaders, buffer, len) ||
      !bytebuffer_append(&req->rawHeaders, "\r\n", 2)) {
    req->outOfMemory = 1;
    return 0;
  }
  return total;
}

/* ---- response body ------------------------------------------------------- */

static size_t write_callback(char *data, size_t size, size_t nmemb, void *userdata) {
  HttpRequest *req = (HttpRequest *)userdata;
  size_t n = size * nmemb;
  if (req->body.len == 0) {
    /* The first bytes of this response's body (a redirect's may have come
     * before): the whole body is reserved at once when its size is known. */
    curl_off_t announced = -1;
    curl_easy_getinfo(req->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && announced <= kMaxBodyReserve)
      bytebuffer_reserve(&req->body, (size_t)announced);
  }
  if (!bytebuffer_append(&req->body, data, n)) {
    req->outOfMemory = 1;
    return 0;
  }
  return n;
}

/* ---- waits ------------------------------------------------------------------ */

double client_seconds_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

void request_note_activity(HttpRequest *req) { req->lastActivity = client_seconds_now(); }

/* The connection is there (made or kept) and the request about to go: from
 * now on every wait for bytes counts. */
static int prereq_callback(void *userdata, char *, char *, int, int) {
  HttpRequest *req = (HttpRequest *)userdata;
  req->connectedOnce = 1;
  req->lastDown = req->lastUp = 0;
  request_note_activity(req);
  return CURL_PREREQFUNC_OK;
}

/* Called by libcurl at least once a second: fails the transfer when no
 * byte has moved in either direction for longer than the time-out. */
static int progress_callback(void *userdata, curl_off_t, curl_off_t down, curl_off_t,
                             curl_off_t up) {
  HttpRequest *req = (HttpRequest *)userdata;
  if (!req->connectedOnce) return 0; /* the connect time-out bounds that wait */
  if (down != req->lastDown || up != req->lastUp) {
    req->lastDown = down;
    req->lastUp = up;
    request_note_activity(req);
    return 0;
  }
  if (client_seconds_now() - req->lastActivity <= (double)req->timeoutSeconds) return 0;
  req->stalled = 1;
  return 1;
}

/* ---- redirects ---------------------------------------------------------------- */

/* The absolute form of the current response's Location, resolved against
 * the URL that was asked for, into redirectTarget. */
static void record_redirect_target(HttpRequest *req, const char *currentUrl) {
  req->redirectTarget.len = 0;
  if (!bytebuffer_append(&req->location, "", 1)) return;
  CURLU *u = curl_url();
  char *absolute = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, currentUrl, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, req->location.data, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
    curl_url_get(u, CURLUPART_URL, &absolute, 0);
  const char *target = absolute ? absolute : req->location.data;
  if (!bytebuffer_append(&req->redirectTarget, target, strlen(target) + 1))
    req->outOfMemory = 1;
  else
    req->redirectTarget.len--; /* kept as a C text too */
  curl_free(absolute);
  curl_url_cleanup(u);
}

static int has_scheme(const char *url, const char *scheme) {
  size_t n = strlen(scheme);
  return strncasecmp(url, scheme, n) == 0 && url[n] == ':';
}

/* The scheme, host and port of a URL, as one text; 0 when it cannot be
 * parsed. */
static int server_of(const char *url, char *out, size_t outSize) {
  CURLU *u = curl_url();
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  int ok = u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
           curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
           curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
           curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) snprintf(out, outSize, "%s://%s:%s", scheme, host, port);
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return ok;
}

static int is_followed_status(long s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

/* After a response that redirects: 1 when the request has been pointed at
 * the target and goes again; 0 when the response is the answer (no
 * redirect, or redirects are off); -1 when the redirect is refused, with
 * redirectCode set. */
static int follow_redirect(HttpRequest *req, int hops) {
  long s = req->responseStatus;
  if (req->noRedirects || !is_followed_status(s) || req->location.len == 0) return 0;
  char *currentUrl = nullptr;
  curl_easy_getinfo(req->easy, CURLINFO_EFFECTIVE_URL, &currentUrl);
  if (!currentUrl) currentUrl = req->url;
  record_redirect_target(req, currentUrl);
  req->redirectStatus = s;
  if (req->outOfMemory) return -1;
  const char *target = req->redirectTarget.data;
  int isHead = strcmp(req->verb, "HEAD") == 0;
  /* RFC 9110 15.4: 303 asks for a GET; after 301 and 302 a POST becomes a
   * GET as every client does; 307 and 308 repeat the request as it was. */
  int asGet = (s == 303 && !isHead) || ((s == 301 || s == 302) && strcmp(req->verb, "POST") == 0);
  if (hops >= kMaxRedirects)
    req->redirectCode = ZO_ERROR_REDIRECT_FAILED;
  else if (!has_scheme(target, "http") && !has_scheme(target, "https"))
    req->redirectCode = ZO_ERROR_REDIRECT_SCHEME_CHANGE;
  else if (has_scheme(currentUrl, "https") && has_scheme(target, "http"))
    req->redirectCode = ZO_ERROR_HTTPS_TO_HTTP_ON_REDIR;
  else if (!asGet && !upload_rewind(req))
    /* A body from the data getter is gone: the caller decides. */
    req->redirectCode = ZO_ERROR_REDIRECT_NEEDS_CONFIRMATION;
  if (req->redirectCode) return -1;
  char from[1200], to[1200];
  int otherServer = !server_of(currentUrl, from, sizeof from) ||
                    !server_of(target, to, sizeof to) || strcasecmp(from, to) != 0;
  if (!request_redirect(req, target, asGet, otherServer)) {
    req->outOfMemory = 1;
    return -1;
  }
  return 1;
}

static const char *redirect_refusal_text(int code) {
  switch (code) {
    case ZO_ERROR_REDIRECT_FAILED:
      return "Maximum (20) redirects followed";
    case ZO_ERROR_REDIRECT_SCHEME_CHANGE:
      return "Redirect to another scheme refused";
    case ZO_ERROR_HTTPS_TO_HTTP_ON_REDIR:
      return "Redirect from https to http refused";
    default:
      return "The upload cannot be sent again to the redirect target";
  }
}

/* ---- results ------------------------------------------------------------------ */

static long final_status(HttpRequest *req) {
  long status = 0;
  if (curl_easy_getinfo(req->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  return status;
}

/* The error results of a failed transfer, with the status and the redirect
 * target for a redirect failure, or the head and the body read so far for a
 * body that broke off. Returns the number of values pushed. */
static int push_failure(lua_State *L, HttpRequest *req, CURLcode rc) {
  char message[CURL_ERROR_SIZE + 700];
  int code;
  if (req->redirectCode) {
    code = req->redirectCode;
    int shown = req->redirectTarget.len > 300 ? 300 : (int)req->redirectTarget.len;
    snprintf(message, sizeof message, "%s (%.*s)", redirect_refusal_text(code), shown,
             shown ? req->redirectTarget.data : "");
  } else if (req->outOfMemory) {
    code = ZO_ERROR_INTERNAL;
    snprintf(message, sizeof message, "%s", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  } else if (req->stalled) {
    code = ZO_ERROR_TIMEOUT;
    snprintf(message, sizeof message, "%s (no data for %ld seconds)",
             curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), req->timeoutSeconds);
  } else if (req->uploadFailure) {
    code = ZO_ERROR_OPERATION_CANCELLED;
    snprintf(message, sizeof message, "%s", req->uploadFailure);
  } else if (req->oversizedUpload) {
    code = ZO_ERROR_INTERNAL;
    error_message_for_curl(rc, "the upload is longer than its announced size", message,
                           sizeof message);
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && req->connectedOnce) {
    /* The URL's scheme was fine; the server's reply was not (HTTP/0.9). */
    code = ZO_ERROR_INVALID_SERVER_RESPONSE;
    error_message_for_curl(rc, req->errbuf, message, sizeof message);
  } else {
    long verifyResult = 0;
    curl_easy_getinfo(req->easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    code = error_code_for_curl(rc, verifyResult);
    error_message_for_curl(rc, req->errbuf, message, sizeof message);
  }
  request_push_error(L, code, message);
  if (is_redirect_code(code)) {
    lua_pushinteger(L, req->redirectStatus ? req->redirectStatus : final_status(req));
    if (req->redirectTarget.len == 0) return 4;
    lua_pushlstring(L, req->redirectTarget.data, req->redirectTarget.len);
    return 5;
  }
  if (!req->finalHead) return 3;
  lua_pushlstring(L, req->rawHeaders.data ? req->rawHeaders.data : "", req->rawHeaders.len);
  lua_pushinteger(L, final_status(req));
  lua_pushlstring(L, req->body.data ? req->body.data : "", req->body.len);
  return 6;
}

static int push_response(lua_State *L, HttpRequest *req, long status) {
  lua_pushlstring(L, req->rawHeaders.data ? req->rawHeaders.data : "", req->rawHeaders.len);
  lua_pushinteger(L, status);
  bytebuffer_free(&req->rawHeaders);
  lua_pushlstring(L, req->body.data ? req->body.data : "", req->body.len);
  return 3;
}

/* A proxy that refused the tunnel (407 for credentials, say): its answer is
 * the response, as it is for a plain http request through the proxy. */
static long refused_tunnel_status(HttpRequest *req) {
  long code = 0;
  if (curl_easy_getinfo(req->easy, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK) return 0;
  return code >= 300 && req->headComplete && req->responseStatus == code ? code : 0;
}

/* ---- post ------------------------------------------------------------------- */

static void set_callbacks(HttpRequest *req) {
  CURL *h = req->easy;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, req);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, req);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereq_callback);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, req);
  if (req->timeoutSeconds) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, req);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  upload_set_callbacks(req);
}

/* Sends the request, and again for each redirect followed. */
static CURLcode perform(HttpRequest *req) {
  for (int hops = 0;; hops++) {
    CURLcode rc = curl_easy_perform(req->easy);
    if (rc != CURLE_OK) return rc;
    int next = follow_redirect(req, hops);
    if (next <= 0) return next == 0 ? CURLE_OK : CURLE_TOO_MANY_REDIRECTS;
  }
}

int client_post_L(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  HttpRequest *req = push_request(L); /* at index 2 */
  int n = request_setup(L, req);
  if (n) {
    request_close(req);
    return n;
  }
  set_callbacks(req);
  CURLcode rc = perform(req);
  upload_drop_piece(req);
  release_upload(req);
  upload_close(req);
  if (req->badItem) {
    request_close(req);
    return luaL_argerror(L, 1, "dataQueue items must be strings");
  }
  long tunnelStatus = rc == CURLE_OK ? 0 : refused_tunnel_status(req);
  if (rc == CURLE_OK || tunnelStatus)
    n = push_response(L, req, tunnelStatus ? tunnelStatus : final_status(req));
  else
    n = push_failure(L, req, rc);
  request_close(req);
  return n;
}
