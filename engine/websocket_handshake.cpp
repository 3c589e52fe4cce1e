/*
 * websocket_handshake.cpp: the opening handshake of a WebSocket (RFC 6455
 * 4.2). mg_websocket_accept checks the request, answers 101 with
 * Sec-WebSocket-Accept and hands the connection on (websocket.cpp); a
 * request that is no valid handshake gets its 400 or 426 instead.
 *
 * permessage-deflate is never offered back: its zlib state (some 300 KB a
 * connection for both directions) would cost far more than an idle
 * WebSocket costs otherwise, and the messages pushed here are small.
 */
#include <string.h>
#include <strings.h>

#include "internal.h"

enum {
  KEY_LENGTH = 24,    /* base64 of the 16 bytes of a Sec-WebSocket-Key */
  ACCEPT_LENGTH = 28, /* base64 of a SHA-1 digest */
  PROTOCOL_SIZE = 128 /* a subprotocol's name that the answer repeats */
};

static const char base64_digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* True when a header named name lists token (comma-separated, ASCII case
 * ignored), in any of the headers of that name. */
static int header_has_token(const struct mg_request_info *ri, const char *name, const char *token) {
  size_t token_length = strlen(token);
  for (int i = 0; i < ri->header_count; i++) {
    if (strcasecmp(ri->headers[i].name, name) != 0) continue;
    for (const char *p = ri->headers[i].value; *p != '\0';) {
      p += strspn(p, " \t,");
      size_t n = strcspn(p, " \t,");
      if (n == token_length && strncasecmp(p, token, n) == 0) return 1;
      p += n;
    }
  }
  return 0;
}

/* A key is the base64 text of 16 bytes: 22 digits and "==". */
static int valid_key(const char *key) {
  if (key == nullptr || strlen(key) != KEY_LENGTH || strcmp(key + 22, "==") != 0) return 0;
  for (int i = 0; i < 22; i++)
    if (key[i] == '\0' || strchr(base64_digits, key[i]) == nullptr) return 0;
  return 1;
}

/* base64(SHA-1(key + the protocol's GUID)), zero-ended. */
static void accept_value(const char *key, char out[ACCEPT_LENGTH + 1]) {
  static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  char joined[KEY_LENGTH + sizeof guid];
  memcpy(joined, key, KEY_LENGTH);
  memcpy(joined + KEY_LENGTH, guid, sizeof guid);
  unsigned char digest[21] = {}; /* a zero byte behind the 20 pads the last group */
  sha1_digest(joined, KEY_LENGTH + sizeof guid - 1, digest);
  char *o = out;
  for (int i = 0; i < 21; i += 3) {
    uint32_t group = (uint32_t)digest[i] << 16 | (uint32_t)digest[i + 1] << 8 | digest[i + 2];
    for (int k = 0; k < 4; k++) *o++ = base64_digits[(group >> (18 - 6 * k)) & 63];
  }
  out[ACCEPT_LENGTH - 1] = '=';
  out[ACCEPT_LENGTH] = '\0';
}

int mg_is_websocket_request(const struct mg_connection *conn) {
  return header_has_token(conn->request, "Upgrade", "websocket");
}

/* Answers what keeps the request from being a handshake; gives 0 then. */
static int check_handshake(struct mg_connection *conn) {
  const struct mg_request_info *ri = conn->request;
  if (ri->request_method == nullptr || strcmp(ri->request_method, "GET") != 0 ||
      strcmp(ri->http_version, "1.1") != 0 || !mg_is_websocket_request(conn) ||
      !header_has_token(ri, "Connection", "upgrade") ||
      !valid_key(find_header(ri, "Sec-WebSocket-Key"))) {
    send_status_reply(conn, 400, "Bad Request", "%s", "Not a WebSocket handshake");
    return 0;
  }
  const char *version = find_header(ri, "Sec-WebSocket-Version");
  if (version == nullptr || strcmp(version, "13") != 0) {
    send_status_reply_with(conn, 426, "Upgrade Required", "Sec-WebSocket-Version: 13", "%s",
                           "Only version 13 of the WebSocket protocol is spoken here");
    return 0;
  }
  return 1;
}

int mg_websocket_accept(struct mg_connection *conn, const char *protocol) {
  int on_worker = serving_connection == conn;
  if (!on_worker) mg_wait_for_worker_done(conn);
  if (conn->websocket != nullptr || !check_handshake(conn)) return 0;
  struct mg_request_info *ri = conn->request;
  char accept[ACCEPT_LENGTH + 1];
  accept_value(find_header(ri, "Sec-WebSocket-Key"), accept);
  struct reply_head head;
  reply_start(&head, conn, 101, "Switching Protocols");
  reply_header(&head, "%s", "Upgrade: websocket");
  reply_header(&head, "%s", "Connection: Upgrade");
  reply_header(&head, "Sec-WebSocket-Accept: %s", accept);
  /* Only a name the client offered: another would fail its handshake. */
  if (protocol != nullptr && strlen(protocol) < PROTOCOL_SIZE &&
      header_has_token(ri, "Sec-WebSocket-Protocol", protocol))
    reply_header(&head, "Sec-WebSocket-Protocol: %s", protocol);
  reply_end(&head);
  ri->status_code = 101;
  if (!websocket_open(conn)) {
    send_status_reply(conn, 503, "Service Unavailable", "%s", "No memory for a WebSocket");
    return 0;
  }
  if (on_worker) {
    /* What the socket does not take now waits in the output, which the
     * WebSocket thread sends before any frame. */
    if (mg_write(conn, head.text, (size_t)head.length) != head.length) conn->out.failed = 1;
    return 1; /* the worker hands it over once the callback returned */
  }
  if (!hand_over_output(conn, head.text, (size_t)head.length, 1)) conn->out.failed = 1;
  conn->detached = 0;
  conn->worker_done.store(0, std::memory_order_relaxed);
  hand_to_websocket(conn, nullptr);
  return 1;
}
