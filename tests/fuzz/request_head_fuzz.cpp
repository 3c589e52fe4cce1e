/*
 * request_head_fuzz.cpp: the end of a request head (read whole and in
 * pieces), the request line and the header lines, split in place.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_engine.h"

static mg_context *context;

/* A method is a token: letters, digits and "!#$%&'*+-.^_`|~". */
static bool is_token(const char *text) {
  const char *p = text;
  for (; *p != '\0'; p++) {
    unsigned char c = (unsigned char)*p;
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return p != text;
}

static bool inside(const char *p, const std::vector<char> &buf) {
  return p >= buf.data() && p + strlen(p) < buf.data() + buf.size();
}

static void check_head(const char *b, int n, int result) {
  if (result < -1 || result == 1 || result > n) abort();
  if (result < 2) return;
  /* A complete head ends in LF LF or LF CR LF, and nothing before it does. */
  if (b[result - 1] != '\n') abort();
  if (b[result - 2] != '\n' && !(result >= 3 && b[result - 2] == '\r' && b[result - 3] == '\n'))
    abort();
  if (header_block_length(b, result - 1) > 0) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  if (context == nullptr) context = fuzz_new_context(nullptr, nullptr);
  size_t chunk = 1 + data[0] % 64;
  data++;
  size--;

  const char *text = (const char *)data;
  int whole = header_block_length(text, (int)size);
  check_head(text, (int)size, whole);

  /* Reading in pieces stops at the first complete or malformed head. */
  const int buffer_size = 16384;
  mg_connection *conn = fuzz_new_connection(context, buffer_size, data, size, chunk);
  int length = read_request_head(conn, conn->buffer, conn->buffer_size, &conn->data_length);
  check_head(conn->buffer, conn->data_length, length);
  if (length > 0 && length != header_block_length(conn->buffer, conn->data_length)) abort();
  if (length == 0 && conn->data_length < buffer_size && conn->data_length != (int)size) abort();

  if (length > 0) {
    std::vector<char> buf(conn->buffer, conn->buffer + length);
    buf[length - 1] = '\0';
    mg_request_info ri;
    memset(&ri, 0, sizeof ri);
    if (parse_request(buf.data(), &ri) == 1) {
      if (!is_token(ri.request_method) || !inside(ri.uri, buf) || !inside(ri.http_version, buf))
        abort();
      if (strncmp(ri.http_version - 5, "HTTP/", 5) != 0) abort();
      if (ri.header_count < 0 || ri.header_count > MAX_HEADERS) abort();
      for (int i = 0; i < ri.header_count; i++) {
        const mg_header &h = ri.headers[i];
        if (!inside(h.name, buf) || !inside(h.value, buf) || h.name[0] == '\0') abort();
        if (strchr(h.name, ':') != nullptr || strpbrk(h.value, "\r\n") != nullptr) abort();
        if (strpbrk(h.name, " \t") != nullptr) abort();
      }
      /* The framing the request loop decides the body's end by. */
      int64_t content_length;
      int framing = request_framing(&ri, &content_length);
      if (framing == 0 && content_length < -1 && content_length != BODY_CHUNKED) abort();
      if (framing != 0 && framing != 400 && framing != 413 && framing != 501) abort();
    }
  }
  fuzz_free_connection(conn);
  return 0;
}
