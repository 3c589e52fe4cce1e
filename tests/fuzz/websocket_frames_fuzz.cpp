/*
 * websocket_frames_fuzz.cpp: the frame reader of accepted WebSockets. The
 * input is what a client sends behind its handshake (its first byte sets
 * the read size, so frames arrive in pieces); it goes through the same
 * reads as a socket's into the engine's wslay context, which answers as it
 * would on a connection, until the close or the end of the input. Every
 * text message the callback gets is valid UTF-8 within the message limit,
 * and a close frame the engine sends carries the code of a fault (1002,
 * 1007, 1009) or answers the peer's close with the peer's code.
 */
#include <stdlib.h>

#include <string>

#include "fuzz_engine.h"

enum { MESSAGE_LIMIT = 4096 };

/* RFC 3629 UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. */
static int valid_utf8(const unsigned char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    unsigned c = s[i], low = 0x80, high = 0xbf;
    size_t extra;
    if (c < 0x80) {
      i++;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return 0;
    }
    if (n - i <= extra || s[i + 1] < low || s[i + 1] > high) return 0;
    for (size_t k = 2; k <= extra; k++)
      if ((s[i + k] & 0xc0) != 0x80) return 0;
    i += extra + 1;
  }
  return 1;
}

static void *check_events(enum mg_event event, struct mg_connection *conn,
                          struct mg_request_info *) {
  if (event == EVENT_LOG) return (void *)1;
  if (event != EVENT_WEBSOCKET_MESSAGE) return nullptr;
  const struct mg_websocket_message *m = mg_websocket_message(conn);
  if (m == nullptr || m->length > MESSAGE_LIMIT) abort();
  if (m->opcode == MG_WEBSOCKET_TEXT &&
      !valid_utf8(reinterpret_cast<const unsigned char *>(m->data), m->length))
    abort();
  /* Echoed, as the usual application does: the reply path runs too. */
  mg_websocket_send(conn, m->opcode, m->data, m->length);
  return (void *)1;
}

/* The code of the first close frame among the server's frames in out (1005
 * for one without a code), 0 when there is none, -1 when out breaks off
 * inside a frame. */
static int close_code_sent(const std::string &out) {
  size_t at = 0;
  while (at + 2 <= out.size()) {
    int opcode = (unsigned char)out[at] & 0x0f;
    uint64_t length = (unsigned char)out[at + 1] & 0x7f;
    size_t head = 2;
    if (length >= 126) {
      size_t bytes = length == 126 ? 2 : 8;
      if (at + 2 + bytes > out.size()) return -1;
      length = 0;
      for (size_t i = 0; i < bytes; i++) length = length << 8 | (unsigned char)out[at + 2 + i];
      head += bytes;
    }
    if (at + head + length > out.size()) return -1;
    if (opcode == 8)
      return length < 2 ? 1005
                        : (unsigned char)out[at + head] << 8 | (unsigned char)out[at + head + 1];
    at += head + (size_t)length;
  }
  return at == out.size() ? 0 : -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *options[] = {"max_websocket_message_size", "4096", nullptr};
  static struct mg_context *ctx = fuzz_new_context(options, check_events);
  if (size == 0) return 0;
  struct mg_connection *conn = fuzz_new_connection(ctx, 0, data + 1, size - 1, data[0] % 32 + 1);
  int peer = websocket_serve_input(conn);
  if (fuzz_bytes_written() > fuzz_written().size()) return 0; /* kept only in part */
  int sent = close_code_sent(fuzz_written());
  int fault = sent == 1002 || sent == 1007 || sent == 1009;
  if (sent < 0 || (sent != 0 && !fault && sent != peer)) abort();
  return 0;
}
