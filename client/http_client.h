/*
 * http_client.h: what the files of the native HTTP client share.
 *
 * One `post` call owns one HttpRequest record, a zero-filled Lua userdata
 * whose __gc releases whatever the call still holds, so that an argument
 * error raised halfway through the setup leaks nothing. The record's text
 * pointers point into the parameter table, which stays at stack index 1 for
 * the whole call. Failures are reported with Windows internet error numbers,
 * so that the Lua client's error table reads the same on every platform.
 */
#ifndef NET_CLIENT_HTTP_CLIENT_H
#define NET_CLIENT_HTTP_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>

#include "zo_runtime.h"

/* ---- Windows internet error numbers that post reports ------------------- */

enum {
  ZO_ERROR_INVALID_PARAMETER = 87,
  ZO_ERROR_TIMEOUT = 12002,
  ZO_ERROR_INTERNAL = 12004,
  ZO_ERROR_INVALID_URL = 12005,
  ZO_ERROR_UNRECOGNIZED_SCHEME = 12006,
  ZO_ERROR_NAME_NOT_RESOLVED = 12007,
  ZO_ERROR_OPERATION_CANCELLED = 12017,
  ZO_ERROR_CANNOT_CONNECT = 12029,
  ZO_ERROR_CONNECTION_RESET = 12031,
  ZO_ERROR_SEC_CERT_DATE_INVALID = 12037,
  ZO_ERROR_SEC_CERT_CN_INVALID_ROOT = 12038, /* unknown issuer, self-signed */
  ZO_ERROR_HTTP_TO_HTTPS_ON_REDIR = 12039,
  ZO_ERROR_HTTPS_TO_HTTP_ON_REDIR = 12040,
  ZO_ERROR_REDIRECT_SCHEME_CHANGE = 12048,
  ZO_ERROR_HTTPS_HTTP_SUBMIT_REDIR = 12052,
  ZO_ERROR_SECURITY_CHANNEL = 12055,
  ZO_ERROR_INVALID_SERVER_RESPONSE = 12152,
  ZO_ERROR_INVALID_HEADER = 12153,
  ZO_ERROR_REDIRECT_FAILED = 12156,
  ZO_ERROR_NOT_REDIRECTED = 12160,
  ZO_ERROR_REDIRECT_NEEDS_CONFIRMATION = 12168
};

/* ---- growable byte buffer -------------------------------------------------- */

/* Bytes that grow by doubling, so appending n bytes in pieces costs O(n)
 * copying in all: malloc'd, or taken from a Lua state's allocator when
 * `alloc` is set (the host's lays large blocks out on huge pages and reuses
 * freed ones, which spares the kernel's zeroing of fresh pages). */
typedef struct ByteBuffer {
  char *data;
  size_t len;
  size_t cap;
  lua_Alloc alloc;
  void *allocUd;
} ByteBuffer;

/* 1 on success, 0 when memory ran out (the buffer is then unchanged). */
int bytebuffer_reserve(ByteBuffer *b, size_t cap);
int bytebuffer_append(ByteBuffer *b, const char *p, size_t n);
void bytebuffer_free(ByteBuffer *b);

/* ---- the request record -------------------------------------------------- */

/* Where the body of a request comes from. */
enum {
  BODY_NONE,  /* no body (GET, HEAD, or a redirect that became a GET) */
  BODY_FIXED, /* formdata, which libcurl sends again when it has to */
  BODY_QUEUE, /* pieces from dataQueue: sent once, cannot be sent again */
  BODY_PARTS  /* the parts list: strings and files, read here, sent again at will */
};

/* One element of the parts list: bytes of the parameter table, or a file. */
typedef struct UploadPart {
  const char *data; /* the bytes, or null for a file */
  const char *path; /* the file's path */
  uint64_t size;    /* bytes that the part contributes */
} UploadPart;

typedef struct HttpRequest {
  lua_State *L;
  CURL *easy;
  struct curl_slist *headers;
  char **headerLines; /* malloc'd "field:value" texts, coalesced by field */
  size_t headerLineCount;
  size_t headerLineCap;
  char errbuf[CURL_ERROR_SIZE];
  char *url; /* malloc'd request URL with port */

  /* parameters, pointing into the parameter table */
  const char *protocol;
  const char *server;
  const char *objectName;
  const char *formdata;
  size_t formdataLen;
  const char *verb;
  int port;            /* 1..65535, the default already chosen */
  int secure;          /* protocol is exactly "https" */
  long timeoutSeconds; /* 0: the library's own time-outs */
  int hasSize;
  uint32_t totalSize;
  int bodySource; /* BODY_... of the current request */
  int sendsBody;  /* the method sends a body, possibly empty */
  int noCookies;
  int noRedirects;
  int proxyCredentialsApplied;

  /* streamed upload; the current piece is a copy taken off the queue, so that
   * nothing in libcurl's read callback can raise a Lua error */
  ZoTransitQueue *queue;
  ZoMainThreadAction *action;
  ZoTransitQueue *progressQueue; /* parts upload: fractions for the main thread */
  UploadPart *parts;
  size_t partCount;
  size_t partIndex;        /* the part being read */
  uint64_t partOffset;     /* bytes of it read so far */
  int partFd;              /* its file, open while it is read; -1 otherwise */
  uint64_t countedBytes;   /* file bytes read: what progress is measured by */
  double reportedFraction; /* the fraction last given to the main thread */
  char *uploadFailure;     /* malloc'd reason a parts upload stopped */
  ZoTransitString *pieceString;
  const char *piece;
  size_t pieceLen;
  size_t pieceOffset;
  uint64_t uploaded;
  int uploadEnded;       /* the end marker has come */
  int badItem;           /* a queue item was not a string */
  int oversizedUpload;   /* the pieces ran past the announced size */
  int stoppedByProgress; /* the progress function asked to stop */

  /* waits: the time-out bounds each wait for the next bytes */
  double lastActivity; /* monotonic seconds of the last bytes moved */
  curl_off_t lastDown, lastUp;
  int connectedOnce; /* a connection was made (or reused) */
  int stalled;       /* a wait ran past the time-out */

  /* response */
  ByteBuffer rawHeaders; /* status line and header lines of the current response */
  ByteBuffer body;
  ByteBuffer location; /* Location of the current response */
  long responseStatus; /* status of the current response */
  int headComplete;    /* the current response's head has ended */
  int finalHead;       /* ... and it is the one that is returned */
  int outOfMemory;
  ByteBuffer redirectTarget; /* last redirect target, absolute */
  long redirectStatus;       /* status of the last redirect response */
  int redirectCode;          /* a redirect not followed, with its error number */
} HttpRequest;

/* Releases everything the record holds; safe to call more than once. */
void request_close(HttpRequest *req);

/* ---- request_setup.cpp --------------------------------------------------- */

/* Reads the parameter table at index 1 (raising argument errors as they
 * come), opens the easy handle and sets it up. Returns 0 when the request is
 * ready, or the number of error results it pushed. */
int request_setup(lua_State *L, HttpRequest *req);

/* Pushes nil, code and message: the error results. Returns 3. */
int request_push_error(lua_State *L, int code, const char *message);

/* Points the prepared request at the redirect target `url`: with `asGet`
 * it becomes a GET without a body and without the headers that described
 * the body; going to another server drops the caller's Authorization and
 * Cookie header lines. Returns 0 when memory ran out. */
int request_redirect(HttpRequest *req, const char *url, int asGet, int otherServer);

/* ---- upload_body.cpp ----------------------------------------------------- */

/* Reads the parts list at stack index t into the record (raising argument
 * errors); its strings stay in the parameter table. */
void upload_read_parts(lua_State *L, HttpRequest *req, int t);

/* Sets the read callback (and, for the parts, the seek callback) of a
 * streamed request. */
void upload_set_callbacks(HttpRequest *req);

/* Starts the body again from its first byte. Returns 0 when it cannot be. */
int upload_rewind(HttpRequest *req);

/* Closes the part file; safe to call more than once. */
void upload_close(HttpRequest *req);

/* Drops the queue piece that the worker's stack still holds. */
void upload_drop_piece(HttpRequest *req);

/* ---- error_codes.cpp ------------------------------------------------------ */

/* The Windows internet error number for a failed transfer; sslVerifyResult is
 * the certificate check's own result (CURLINFO_SSL_VERIFYRESULT). */
int error_code_for_curl(CURLcode rc, long sslVerifyResult);

/* libcurl's text for rc, with the detail of errbuf when it has one, into out. */
void error_message_for_curl(CURLcode rc, const char *errbuf, char *out, size_t outSize);

/* ---- cookie_store.cpp ------------------------------------------------------ */

/* Joins the handle to the process-wide cookie store and turns its cookie
 * engine on: stored cookies are sent and response cookies stored. */
void cookie_store_attach(CURL *easy);

/* Stores every "name=value" pair of `text` (pairs separated by ";", as in
 * a Cookie header) for the request URL protocol://server objectName,
 * through a handle attached to the store. Pairs that cannot be stored are
 * dropped. */
void cookie_store_add(CURL *easy, const HttpRequest *req, const char *text, size_t len);

/* ---- handle_pool.cpp ------------------------------------------------------ */

/* An easy handle for a request, with the cookie engine and the share when
 * `cookies` is set: the most recently given back one, or a new one. Null
 * when none can be made. */
CURL *handle_pool_take(int cookies);

/* Resets the handle and keeps it, with its open connections, for a later
 * request (or cleans it up when the pool is full). */
void handle_pool_give_back(CURL *easy, int cookies);

/* ---- http_client_entry.cpp ---------------------------------------------- */

/* Copies the stored proxy credentials under the client lock. Returns 1 when
 * a user name is stored (and the copies are malloc'd, to be freed by the
 * caller), 0 otherwise. */
int client_copy_proxy_credentials(char **user, char **password);

/* ---- transfer.cpp ------------------------------------------------------------ */

/* Seconds on a monotonic clock. */
double client_seconds_now(void);

/* Marks bytes as moved now, for the time-out. */
void request_note_activity(HttpRequest *req);

/* private_ZoHttpClient.post */
int client_post_L(lua_State *L);

#endif
