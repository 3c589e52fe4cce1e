/*
 * transfer.cpp: post, the one synchronous exchange of a request on the
 * calling worker thread: sending the body (fixed, or streamed piece by piece
 * from a transit queue that the main thread fills), gathering the final
 * response's head and body, and leaving the results on the Lua stack.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "http_client.h"

static const char kRequestMetatable[] = "private_ZoHttpClient.request";
/* A Content-Length up to this size is reserved at once; a larger one (which
 * may be a lie) grows the body as it comes. */
static const curl_off_t kMaxBodyReserve = 256 * 1024 * 1024;
static const long kReceiveBufferSize = 128 * 1024;

/* ---- byte buffers ------------------------------------------------------------ */

int bytebuffer_reserve(ByteBuffer *b, size_t cap) {
  if (cap <= b->cap) return 1;
  char *p = b->alloc ? (char *)b->alloc(b->allocUd, b->data, b->cap, cap) : (char *)realloc(b->data, cap);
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
  b->data = NULL;
  b->len = b->cap = 0;
}

/* ---- the request record -------------------------------------------------- */

static void release_upload(HttpRequest *req) {
  if (req->queue) ZoTransitQueue_release(req->queue);
  if (req->action) ZoMainThreadAction_release(req->action);
  req->queue = NULL;
  req->action = NULL;
}

void request_close(HttpRequest *req) {
  if (req->easy) curl_easy_cleanup(req->easy);
  req->easy = NULL;
  curl_slist_free_all(req->headers);
  req->headers = NULL;
  for (size_t i = 0; i < req->headerLineCount; i++) free(req->headerLines[i]);
  free(req->headerLines);
  req->headerLines = NULL;
  req->headerLineCount = req->headerLineCap = 0;
  free(req->url);
  req->url = NULL;
  release_upload(req);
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

/* The absolute form of the current response's Location, resolved against
 * the URL that was asked for. */
static void record_redirect_target(HttpRequest *req, const char *currentUrl) {
  req->redirectTarget.len = 0;
  if (!bytebuffer_append(&req->location, "", 1)) return;
  CURLU *u = curl_url();
  char *absolute = NULL;
  if (u && curl_url_set(u, CURLUPART_URL, currentUrl, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, req->location.data, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
    curl_url_get(u, CURLUPART_URL, &absolute, 0);
  const char *target = absolute ? absolute : req->location.data;
  bytebuffer_append(&req->redirectTarget, target, strlen(target));
  curl_free(absolute);
  curl_url_cleanup(u);
}

/* The end of a response head. A redirect that will be followed records its
 * target and status; one from https to http is refused here, before libcurl
 * follows it. Returns 0 to stop the transfer. */
static int end_of_head(HttpRequest *req) {
  req->headComplete = 1;
  long s = req->responseStatus;
  int followed = !req->noRedirects && s >= 300 && s < 400 && req->location.len > 0;
  req->finalHead = s >= 200 && !followed;
  if (!followed) return 1;
  char *currentUrl = NULL;
  curl_easy_getinfo(req->easy, CURLINFO_EFFECTIVE_URL, &currentUrl);
  if (!currentUrl) currentUrl = req->url;
  record_redirect_target(req, currentUrl);
  req->redirectStatus = s;
  if (strncasecmp(currentUrl, "https:", 6) == 0 && req->redirectTarget.len >= 5 &&
      strncasecmp(req->redirectTarget.data, "http:", 5) == 0) {
    req->refusedCode = ZO_ERROR_HTTPS_TO_HTTP_ON_REDIR;
    return 0;
  }
  return 1;
}

static void start_response(HttpRequest *req, const char *line, size_t len) {
  req->rawHeaders.len = 0;
  req->body.len = 0;
  req->location.len = 0;
  req->headComplete = req->finalHead = 0;
  req->responseStatus = 0;
  const char *sp = (const char *)memchr(line, ' ', len);
  if (sp) req->responseStatus = strtol(sp + 1, NULL, 10);
}

/* Called with each header line of every response, redirects and interim
 * responses included; the raw text keeps the last response's lines only,
 * each ended by CR LF. Trailers after a body are not part of it. */
static size_t header_callback(char *buffer, size_t size, size_t nitems, void *userdata) {
  HttpRequest *req = (HttpRequest *)userdata;
  size_t total = size * nitems, len = total;
  while (len && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r')) len--;
  int statusLine = len >= 5 && memcmp(buffer, "HTTP/", 5) == 0;
  if (statusLine && (req->headComplete || req->rawHeaders.len == 0)) start_response(req, buffer, len);
  else if (req->headComplete) return total;
  if (len == 0) return end_of_head(req) ? total : 0;
  if (len > 9 && strncasecmp(buffer, "Location:", 9) == 0) {
    const char *v = buffer + 9;
    size_t vlen = len - 9;
    while (vlen && (*v == ' ' || *v == '\t')) v++, vlen--;
    req->location.len = 0;
    if (!bytebuffer_append(&req->location, v, vlen)) req->outOfMemory = 1;
  }
  if (!bytebuffer_append(&req->rawHeaders, buffer, len) || !bytebuffer_append(&req->rawHeaders, "\r\n", 2)) {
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
    if (announced > 0 && announced <= kMaxBodyReserve) bytebuffer_reserve(&req->body, (size_t)announced);
  }
  if (!bytebuffer_append(&req->body, data, n)) {
    req->outOfMemory = 1;
    return 0;
  }
  return n;
}

/* ---- streamed upload ---------------------------------------------------- */

static void drop_piece(HttpRequest *req) {
  if (req->pieceIndex) lua_settop(req->L, req->pieceIndex - 1);
  req->pieceIndex = 0;
  req->piece = NULL;
}

/* Takes the next piece from the queue onto the worker's stack, waiting for
 * it. Returns 0 when there is none to send: the end marker, nothing to be
 * had, or an item that is not a string. */
static int take_piece(HttpRequest *req) {
  lua_State *L = req->L;
  if (!ZoTransitQueue_dequeueToLuaState(req->queue, L, 1, 0.0)) {
    req->uploadEnded = 1;
    return 0;
  }
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    req->badItem = 1;
    return 0;
  }
  req->pieceIndex = lua_gettop(L);
  req->piece = lua_tolstring(L, -1, &req->pieceLen);
  req->pieceOffset = 0;
  if (req->pieceLen == 0) {
    drop_piece(req);
    req->uploadEnded = 1;
    return 0;
  }
  return 1;
}

/* Hands libcurl the body piece by piece. The action is triggered once a
 * piece is handed over, so the main thread makes the next one while this
 * one is sent. A body that ends short of its announced size stops the
 * transfer at once, rather than leaving the server waiting for the rest. */
static size_t read_callback(char *buffer, size_t size, size_t nitems, void *userdata) {
  HttpRequest *req = (HttpRequest *)userdata;
  size_t room = size * nitems;
  if (!req->piece) {
    if (req->uploadEnded || !take_piece(req))
      return req->uploaded == req->totalSize && !req->badItem ? 0 : CURL_READFUNC_ABORT;
    if (req->pieceLen > req->totalSize - req->uploaded) {
      drop_piece(req);
      req->oversizedUpload = 1;
      return CURL_READFUNC_ABORT;
    }
  }
  size_t n = req->pieceLen - req->pieceOffset;
  if (n > room) n = room;
  memcpy(buffer, req->piece + req->pieceOffset, n);
  req->pieceOffset += n;
  req->uploaded += n;
  if (req->pieceOffset == req->pieceLen) {
    drop_piece(req);
    ZoMainThreadAction_trigger(req->action);
  }
  return n;
}

/* ---- results ------------------------------------------------------------------ */

static long final_status(HttpRequest *req) {
  long status = 0;
  if (curl_easy_getinfo(req->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  return status;
}

static int connected(HttpRequest *req) {
  curl_off_t connectTime = 0;
  return curl_easy_getinfo(req->easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK && connectTime > 0;
}

/* The error results of a failed transfer, with the status and the redirect
 * target for a redirect failure, or the head and the body read so far for a
 * body that broke off. Returns the number of values pushed. */
static int push_failure(lua_State *L, HttpRequest *req, CURLcode rc) {
  char message[CURL_ERROR_SIZE + 200];
  int code;
  if (req->refusedCode) {
    code = req->refusedCode;
    int shown = req->redirectTarget.len > 300 ? 300 : (int)req->redirectTarget.len;
    snprintf(message, sizeof message, "Redirect from https to http refused (%.*s)", shown,
             shown ? req->redirectTarget.data : "");
  } else if (req->outOfMemory) {
    code = ZO_ERROR_INTERNAL;
    snprintf(message, sizeof message, "%s", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  } else if (req->oversizedUpload) {
    code = ZO_ERROR_INTERNAL;
    error_message_for_curl(rc, "the upload is longer than its announced size", message, sizeof message);
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && req->headComplete && !req->finalHead && req->redirectStatus) {
    /* libcurl follows redirects to http and https only. */
    code = ZO_ERROR_REDIRECT_SCHEME_CHANGE;
    error_message_for_curl(rc, req->errbuf, message, sizeof message);
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && connected(req)) {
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

static int push_response(lua_State *L, HttpRequest *req) {
  lua_pushlstring(L, req->rawHeaders.data ? req->rawHeaders.data : "", req->rawHeaders.len);
  lua_pushinteger(L, final_status(req));
  bytebuffer_free(&req->rawHeaders);
  lua_pushlstring(L, req->body.data ? req->body.data : "", req->body.len);
  return 3;
}

/* ---- post ------------------------------------------------------------------- */

static void set_callbacks(HttpRequest *req) {
  CURL *h = req->easy;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, req);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, req);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  if (req->streamed) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_callback);
    curl_easy_setopt(h, CURLOPT_READDATA, req);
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
  CURLcode rc = curl_easy_perform(req->easy);
  drop_piece(req);
  release_upload(req);
  if (req->badItem) {
    request_close(req);
    return luaL_argerror(L, 1, "dataQueue items must be strings");
  }
  n = rc == CURLE_OK ? push_response(L, req) : push_failure(L, req, rc);
  request_close(req);
  return n;
}
