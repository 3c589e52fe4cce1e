/*
 * cookie_store.cpp: the process-wide cookie store, one libcurl share handle
 * that every request with automatic cookies joins, so that a cookie set by
 * one response goes with later requests on any worker thread. The share
 * also holds the DNS cache and the TLS sessions, so that a new connection to
 * a server resumes the session of an earlier one instead of a full
 * handshake.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http_client.h"
#include "locks.h"

/* One lock per kind of shared data, as libcurl asks for them; libcurl pairs
 * each lock with an unlock of the same kind. */
static Mutex g_shareLocks[CURL_LOCK_DATA_LAST];

static void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *)
    ACQUIRE(g_shareLocks[data]) {
  g_shareLocks[data].lock();
}

static void share_unlock(CURL *, curl_lock_data data, void *) RELEASE(g_shareLocks[data]) {
  g_shareLocks[data].unlock();
}

/* Made before any entry point runs and kept for the life of the process:
 * a request on a worker thread may still hold it while the library's
 * statics are destroyed. */
static CURLSH *make_share(void) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH *share = curl_share_init();
  if (!share) return nullptr;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

static CURLSH *const g_share = make_share();

void cookie_store_attach(CURL *easy) {
  if (g_share) curl_easy_setopt(easy, CURLOPT_SHARE, g_share);
  /* An empty file name turns the cookie engine on without reading a file. */
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

static int has_line_breaking_bytes(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return 1;
  return 0;
}

/* The default cookie path of a request path: up to, not including, its last
 * "/" (RFC 6265 5.1.4), and "/" when that leaves nothing. */
static size_t default_path_length(const char *objectName) {
  size_t pathLen = strcspn(objectName, "?#");
  size_t last = 0;
  for (size_t i = 0; i < pathLen; i++)
    if (objectName[i] == '/') last = i;
  return last;
}

/* Stores one "name=value" pair; a pair without "=" or with an empty name
 * is dropped. */
static void store_pair(CURL *easy, const HttpRequest *req, const char *pair, size_t len) {
  const char *eq = (const char *)memchr(pair, '=', len);
  if (!eq) return;
  const char *name = pair, *value = eq + 1;
  size_t nameLen = (size_t)(eq - pair), valueLen = len - nameLen - 1;
  while (nameLen && (name[0] == ' ' || name[0] == '\t')) name++, nameLen--;
  while (nameLen && (name[nameLen - 1] == ' ' || name[nameLen - 1] == '\t')) nameLen--;
  while (valueLen && (value[valueLen - 1] == ' ' || value[valueLen - 1] == '\t')) valueLen--;
  if (nameLen == 0 || has_line_breaking_bytes(name, nameLen) ||
      has_line_breaking_bytes(value, valueLen))
    return;
  size_t pathLen = default_path_length(req->objectName);
  const char *path = pathLen ? req->objectName : "/";
  if (!pathLen) pathLen = 1;

  /* A line in the Netscape cookie format names the host exactly (no
   * subdomains); a Set-Cookie line without a domain would go to every host. */
  size_t size = strlen(req->server) + pathLen + nameLen + valueLen + 32;
  char *line = (char *)malloc(size);
  if (!line) return;
  snprintf(line, size, "%s\tFALSE\t%.*s\tFALSE\t0\t%.*s\t%.*s", req->server, (int)pathLen, path,
           (int)nameLen, name, (int)valueLen, value);
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, line);
  free(line);
}

void cookie_store_add(CURL *easy, const HttpRequest *req, const char *text, size_t len) {
  /* The text is what a Cookie header holds: pairs separated by ";". Each
   * one lives for the session. */
  while (len) {
    const char *semi = (const char *)memchr(text, ';', len);
    size_t pairLen = semi ? (size_t)(semi - text) : len;
    store_pair(easy, req, text, pairLen);
    if (!semi) break;
    text += pairLen + 1;
    len -= pairLen + 1;
  }
}
