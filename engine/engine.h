/*
 * engine.h: the embedded web server engine's exported interface.
 *
 * Conventions, stated once:
 * - A context returned by mg_start belongs to the caller until mg_stop frees
 *   it. Option values are private copies owned by the context.
 * - A connection belongs to the engine's worker thread while the callback
 *   runs; once detached (mg_detach) it belongs to the caller until
 *   mg_close_detached_connection.
 * - The texts of mg_request_info (except remote_user) point into the
 *   connection's request buffer and stay valid until the next request on the
 *   same connection starts, or until the connection is released.
 * - Results: 1 or 0 for success or failure, a pointer or null, and -1 where
 *   a function documents it (syntax errors, names that are not found).
 *
 * Options are given to mg_start as name/value pairs. The one list of them
 * is the engine's option table (mg_get_valid_option_names): `zoserve -h`
 * prints it, and doc/engine.md and zoserve.1 show it with what each does.
 * doc/engine.md also tells the life of a context and the callback's threads.
 */
#ifndef NET_CLIENT_ENGINE_H
#define NET_CLIENT_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define MG_EXPORT __attribute__((visibility("default")))
#define MG_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define MG_EXPORT
#define MG_PRINTF_LIKE(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct mg_context;    /* one running engine instance */
struct mg_connection; /* one client connection */

/* One request header: the name as written up to the colon, the value after
 * the colon with the blanks that follow it skipped. */
struct mg_header {
  char *name;
  char *value;
};

/* The request handed to the callback. */
struct mg_request_info {
  void *callback_data;  /* the pointer given to mg_start */
  char *request_method; /* "GET", "POST", "HEAD", "CONNECT", "PUT" or "DELETE" */
  char *uri;            /* decoded and normalised, without the query */
  char *http_version;   /* "1.0" or "1.1" */
  char *query_string;   /* text after the first "?", or null */
  char *remote_user;    /* authenticated user name, or null */
  char *log_message;    /* the message during EVENT_LOG, else null */
  uint32_t remote_ip;   /* client IPv4 address, host byte order */
  int32_t remote_port;  /* client port, host byte order */
  int32_t status_code;  /* status of the reply; -1 until one is recorded */
  int32_t is_ssl;       /* 1 on an SSL port */
  int32_t header_count; /* valid entries in headers, 0 to 64 */
  struct mg_header headers[64];
};

enum mg_event {
  EVENT_NEW_REQUEST = 0, /* non-null: the callback answered the request */
  EVENT_HTTP_ERROR = 1,  /* non-null: the callback dealt with the error reply */
  EVENT_LOG = 2,         /* non-null: the message in log_message is consumed */
  EVENT_SSL_INIT = 3,    /* the SSL server context comes in place of the connection */
  /* On an accepted WebSocket, on the engine's WebSocket thread: */
  EVENT_WEBSOCKET_MESSAGE = 4, /* a whole message came (mg_websocket_message) */
  EVENT_WEBSOCKET_CLOSE = 5    /* it ended; the last event of the connection */
};

/* Called on engine threads, possibly concurrently. Null means "not handled". */
typedef void *(*mg_callback_t)(enum mg_event event, struct mg_connection *conn,
                               struct mg_request_info *request_info);

/* Starts an engine. options: name, value, name, value, ..., NULL (or NULL for
 * all defaults). Gives the context, or null when the start failed (the reason
 * went to the log event and the error log). */
MG_EXPORT struct mg_context *mg_start(mg_callback_t callback, void *callback_data,
                                      const char **options);

/* The port the system chose for a listening port given as 0, else 0. */
MG_EXPORT int mg_get_dynamic_client_port(const struct mg_context *ctx);

/* The value of an option given by its short or long name; "" when it has no
 * value; null when the name is not an option. Owned by the context. */
MG_EXPORT const char *mg_get_option(const struct mg_context *ctx, const char *name);

/* The option table as (short name, name, default or null) triples, ended by
 * a null short name. */
MG_EXPORT const char **mg_get_valid_option_names(void);

MG_EXPORT const char *mg_version(void);

/* Request-time calls: on the connection's worker thread inside the callback,
 * or on any one thread for a detached connection. */

/* Copies up to len request-body bytes into buf; 0 at the end of the body. */
MG_EXPORT int mg_read(struct mg_connection *conn, void *buf, size_t len);

/* Writes len bytes; gives the bytes written before any failure. */
MG_EXPORT int mg_write(struct mg_connection *conn, const void *buf, size_t len);

/* Formats into a 512-byte buffer (longer text is cut) and writes it. */
MG_EXPORT int mg_printf(struct mg_connection *conn, const char *fmt, ...) MG_PRINTF_LIKE(2, 3);

/* The first request header of that name (ASCII case ignored), or null. */
MG_EXPORT const char *mg_get_header(const struct mg_connection *conn, const char *name);

/* Decodes variable name of form data (a=1&b=2) into dst: its length, or -1
 * when it is missing or does not fit. */
MG_EXPORT int mg_get_var(const char *data, size_t data_len, const char *var_name, char *dst,
                         size_t dst_len);

/* Copies the value of cookie name into dst: its length plus 1; 0 without a
 * Cookie header; -1 when the cookie is missing or does not fit. */
MG_EXPORT int mg_get_cookie(const struct mg_connection *conn, const char *name, char *dst,
                            size_t dst_size);

/* Digest helpers: the MD5 of the texts up to a null argument as 32 hex
 * digits into buf (33 bytes); adds, changes or (empty password) removes a
 * user of a passwords file, giving 1 or 0. */
MG_EXPORT void mg_md5(char buf[33], ...);
MG_EXPORT int mg_modify_passwords_file(struct mg_context *ctx, const char *passwords_file,
                                       const char *user, const char *password);

/* Answers the request with the engine's own error page, as the built-in
 * handling does: the error event first, then status and reason, and the body
 * "Error <status>: <reason>", a newline and message. For a callback that
 * refuses a request itself (the Lua listener refuses bodies it cannot take). */
MG_EXPORT void mg_send_error_reply(struct mg_connection *conn, int status, const char *reason,
                                   const char *message);

/* A non-zero flag, set while handling EVENT_NEW_REQUEST, hands the
 * connection to the caller when the request's handling ends. */
MG_EXPORT void mg_detach(struct mg_connection *conn, int flag);

/* Waits until the engine's worker thread has finished with a detached
 * connection's request (it still writes the access-log line after the
 * callback returned); from then on the record is the caller's alone. For a
 * caller that writes a deferred reply from another thread before it closes
 * the connection. */
MG_EXPORT void mg_wait_for_worker_done(const struct mg_connection *conn);

/* Ends a detached connection and frees it; waits until the engine's worker
 * thread has finished with the request that brought it. */
MG_EXPORT void mg_close_detached_connection(struct mg_connection *conn);

/* Hands a detached connection's whole reply (status line, headers, body)
 * to the engine and the connection back to it, instead of writing the reply
 * and closing. The engine sends what the peer does not take at once, and
 * then keeps the connection for its next request when keep is non-zero
 * and the request allows it (as after a reply of its own), else closes it.
 * Any one thread may call it, once; the caller never waits for the peer
 * nor for the worker (a reply handed back while the worker still finishes
 * the request is copied, and the worker sends it), and the connection is
 * not the caller's any more when it returns. Must
 * come before mg_stop of the connection's context. Inside the callback, on
 * the request's worker, it writes the reply as mg_write does, clears the
 * detached mark and, with keep zero, ends the connection after the reply. */
MG_EXPORT void mg_hand_back(struct mg_connection *conn, const void *reply, size_t len, int keep);

/* WebSockets (RFC 6455). A request asking for an upgrade reaches the
 * callback as EVENT_NEW_REQUEST; the callback (or, once it detached the
 * connection, any one thread) accepts it with mg_websocket_accept, or
 * answers it as any other request. An accepted WebSocket holds no worker:
 * the engine's WebSocket thread reads its frames, answers pings, keeps it
 * alive (a ping after keep_alive_timeout_ms of silence; the end when no
 * pong comes) and sends what mg_websocket_send queued. The callback gets
 * each whole message on that thread (EVENT_WEBSOCKET_MESSAGE), so it must
 * not wait there, and EVENT_WEBSOCKET_CLOSE once when the WebSocket ended,
 * however it ended. From the accept on, the connection's request info
 * holds the handshake's fields and only its header_count headers (the
 * table's unused entries are not kept): read it, but do not copy the whole
 * struct. The record stays valid for the calls below until the
 * application calls mg_websocket_release; after the close event they
 * give 0. mg_stop ends the WebSockets still open (their close events come,
 * with 1001) and frees every record, released or not. */

enum mg_websocket_opcode {
  MG_WEBSOCKET_TEXT = 1,   /* UTF-8 text */
  MG_WEBSOCKET_BINARY = 2, /* bytes */
  MG_WEBSOCKET_CLOSE = 8,  /* in the close event's message */
  MG_WEBSOCKET_PING = 9    /* to mg_websocket_send: a ping (its pong is not reported) */
};

/* A message given to EVENT_WEBSOCKET_MESSAGE (opcode TEXT or BINARY) and to
 * EVENT_WEBSOCKET_CLOSE (opcode CLOSE: close_code is the peer's code, 1005
 * when its close frame had none, 1006 when the connection ended without a
 * close frame, or the code the engine closed with, such as 1002, 1007 or
 * 1009; data the reason). Valid during the event only. */
struct mg_websocket_message {
  int opcode;
  int close_code;
  const char *data;
  size_t length;
};

/* The message of the event being delivered to the callback, or null. */
MG_EXPORT const struct mg_websocket_message *mg_websocket_message(const struct mg_connection *conn);

/* 1 when the request asks for a WebSocket ("Upgrade: websocket"), valid
 * or not; mg_websocket_accept checks the rest. */
MG_EXPORT int mg_is_websocket_request(const struct mg_connection *conn);

/* Accepts the upgrade: answers 101 with Sec-WebSocket-Accept (and
 * Sec-WebSocket-Protocol when protocol, one of those the client offered, is
 * non-null) and hands the connection to the WebSocket thread. Gives 1; or
 * answers the handshake's fault itself (400 for a request that is not a GET
 * of HTTP/1.1 with Connection "upgrade" and a valid Sec-WebSocket-Key, 426
 * with "Sec-WebSocket-Version: 13" for another version) and gives 0. Inside
 * the callback of EVENT_NEW_REQUEST, or once on a detached connection from
 * any one thread; the connection is then the engine's until
 * mg_websocket_release. A detached connection it refused stays the
 * caller's, to close. */
MG_EXPORT int mg_websocket_accept(struct mg_connection *conn, const char *protocol);

/* Queues a message (opcode TEXT, BINARY or PING) for the peer; any thread,
 * never waits for the peer (a small message to a WebSocket with nothing
 * waiting may go to the socket on the caller's thread). Gives 1, or 0 once
 * the WebSocket is closing, or when more than websocket_queue_size bytes
 * would be waiting for the peer. */
MG_EXPORT int mg_websocket_send(struct mg_connection *conn, int opcode, const void *data,
                                size_t len);

/* Starts the close handshake with code (0: a close frame without a code)
 * and a reason of at most 123 bytes; any thread. The close event follows
 * when the peer answers, or after io_timeout_ms without an answer. Gives 1,
 * or 0 when the WebSocket was closing already (or no memory was left for
 * the frame). */
MG_EXPORT int mg_websocket_close(struct mg_connection *conn, int code, const char *reason);

/* The application is done with the WebSocket: an open one is closed with
 * 1001 first. The record is freed once this was called and the close event
 * has been delivered; any thread, once. */
MG_EXPORT void mg_websocket_release(struct mg_connection *conn);

/* Stops the engine and frees the context; returns when every worker thread
 * has ended. Must not be called from one of the context's own threads. */
MG_EXPORT void mg_stop(struct mg_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
