/*
 * fuzz_engine.cpp: contexts and connections for the engine's fuzz targets.
 */
#include "fuzz_engine.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// Replaces a connection's transport with one input stream and one output record, both shared by
// the whole process. Making a connection points the stream at the caller's bytes, which are not
// copied and must outlive the reads, and clears the record. Making another connection therefore
// resets both for the earlier one as well.
struct fuzz_stream {
  const uint8_t *data;
  size_t size;
  size_t pos;
  size_t chunk;
  size_t written;
};

fuzz_stream stream;
std::string written;

// Delivers the least of what is left, the chunk and len: ten bytes with a chunk of 4 arrive as 4,
// 4, 2, then 0.
int fuzz_read(struct mg_connection *, void *buf, int len) {
  size_t n = stream.size - stream.pos;
  if (n > stream.chunk) n = stream.chunk;
  if (n > (size_t)len) n = (size_t)len;
  memcpy(buf, stream.data + stream.pos, n);
  stream.pos += n;
  return (int)n;
}

int fuzz_write(struct mg_connection *, const void *buf, int len) {
  stream.written += (size_t)len;
  size_t room = written.size() < 65536 ? 65536 - written.size() : 0;
  written.append((const char *)buf, (size_t)len < room ? (size_t)len : room);
  return len;
}

int fuzz_write_now(struct mg_connection *conn, const void *buf, int len, int) {
  return fuzz_write(conn, buf, len);
}

/* The input never makes the engine wait: it has bytes, or it has ended. */
const struct conn_io fuzz_io = {fuzz_read, fuzz_write, nullptr, fuzz_read, fuzz_write_now, nullptr};

} // namespace

void *fuzz_quiet_callback(enum mg_event event, struct mg_connection *, struct mg_request_info *) {
  return event == EVENT_LOG ? (void *)1 : nullptr;
}

struct mg_context *fuzz_new_context(const char **options, mg_callback_t callback) {
  struct mg_context *ctx = new_context(callback ? callback : fuzz_quiet_callback, nullptr, options);
  if (ctx == nullptr) abort();
  return ctx;
}

void fuzz_free_context(struct mg_context *ctx) { release_context(ctx); }

struct mg_connection *fuzz_new_connection(struct mg_context *ctx, int buffer_size,
                                          const uint8_t *data, size_t size, size_t chunk) {
  stream = {data, size, 0, chunk > 0 ? chunk : 1, 0};
  written.clear();
  struct mg_connection *conn = conn_alloc(buffer_size, 1);
  conn->context = ctx;
  conn->io = &fuzz_io;
  conn->client.remote_address.sin.sin_family = AF_INET;
  conn->client.remote_address.sin.sin_addr.s_addr = htonl(0x7f000001);
  conn->request->remote_ip = 0x7f000001;
  return conn;
}

size_t fuzz_bytes_written(void) { return stream.written; }

const std::string &fuzz_written(void) { return written; }

void fuzz_free_connection(struct mg_connection *conn) { conn_free(conn); }
