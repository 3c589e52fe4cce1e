/*
 * request_body.cpp: request bodies, collected by the connection layer
 * before the request is served, and read from there by mg_read, CGI input,
 * PUT and the proxy, which never wait for the peer.
 *
 * Where a body goes: a body that came whole with its head stays in the
 * request buffer; one of up to body_buffer_size bytes goes into memory of
 * its own; a longer one into an unnamed file (O_TMPFILE) in body_temp_dir,
 * or for a PUT in its target's directory, so that the upload becomes the
 * file without a copy. An unnamed file vanishes with its descriptor, so
 * a cut upload leaves nothing behind.
 *
 * A chunked body is decoded as it comes (chunked_body.cpp), in the request
 * buffer behind the head: the bytes that follow its end stay there as the
 * next request's. Its memory grows up to body_buffer_size, and the body
 * moves into a file when it grows past. Once whole, the request looks as
 * if it had come with its length: the Transfer-Encoding header reads
 * "Content-Length" and the decoded length.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "internal.h"

enum {
  BODY_PIECE = 65536,
  /* Bytes one turn moves before the connection waits its turn again, so
   * that a fast upload does not keep a worker from the others. */
  BODY_TURN_BYTES = 1 << 20
};

static const char *temp_dir(const struct mg_context *ctx);
static int spill_to_file(struct mg_connection *conn);
static int store_piece(struct mg_connection *conn, const char *data, int len);
static int refuse_body(struct mg_connection *conn, int status, const char *reason);
static int decode_piece(struct mg_connection *conn, char *at, int len);
static void body_is_whole(struct mg_connection *conn);
static int collect_chunked(struct mg_connection *conn);
static int write_to_peer(void *target, const char *data, int len);

int open_tmpfile(const char *dir, int *unsupported) {
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  *unsupported = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
  return fd;
}

int open_unnamed_file(const char *dir) {
  int unsupported;
  int fd = open_tmpfile(dir, &unsupported);
  if (!unsupported) return fd;
  /* A file system without unnamed files: a name that goes at once. */
  char name[PATH_SIZE];
  if (snprintf(name, sizeof name, "%s/.body-XXXXXX", dir) >= (int)sizeof name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0) unlink(name);
  return fd;
}

static int refuse_body(struct mg_connection *conn, int status, const char *reason) {
  conn->must_close = 1;
  send_status_reply(conn, status, reason, "%s", "");
  write_access_log(conn);
  return BODY_REFUSED;
}

static const char *temp_dir(const struct mg_context *ctx) {
  const char *dir = ctx->option_values[BODY_TEMP_DIR];
  if (dir == nullptr) dir = getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

/* The body so far moves from memory into a file; 0 on failure. */
static int spill_to_file(struct mg_connection *conn) {
  struct request_body *b = &conn->body;
  if ((b->fd = open_unnamed_file(temp_dir(conn->context))) < 0) return 0;
  int written = fs_write_all(b->fd, b->memory, (size_t)b->stored) == 0;
  free(b->memory);
  b->memory = nullptr;
  b->room = 0;
  return written;
}

/* Appends body bytes to the store; 0 when memory or the file write failed. */
static int store_piece(struct mg_connection *conn, const char *data, int len) {
  struct request_body *b = &conn->body;
  int limit = conn->context->body_buffer_size;
  if (b->fd < 0 && b->stored + len > b->room) {
    if (b->stored + len > limit) {
      if (!spill_to_file(conn)) return 0;
    } else {
      int room = b->room > 0 ? b->room : 4096;
      while (room < b->stored + len) room *= 2;
      if (room > limit) room = limit;
      char *grown = static_cast<char *>(realloc(b->memory, (size_t)room));
      if (grown == nullptr) return 0;
      b->memory = grown;
      b->room = room;
    }
  }
  if (b->fd >= 0) {
    if (fs_write_all(b->fd, data, (size_t)len) != 0) return 0;
  } else if (data != b->memory + b->stored) {
    memcpy(b->memory + b->stored, data, (size_t)len);
  }
  b->stored += len;
  return 1;
}

/* The request reads as if its length had come with it. */
static void body_is_whole(struct mg_connection *conn) {
  struct request_body *b = &conn->body;
  if (b->fd < 0 && b->in_buffer == 0) b->data = b->memory;
  if (!b->chunked) return;
  b->expected = b->stored;
  conn->content_length = b->stored;
  snprintf(b->length_text, sizeof b->length_text, "%lld", (long long)b->stored);
  /* The record's names are not const; handlers only read them. */
  static char length_name[] = "Content-Length";
  struct mg_request_info *ri = conn->request;
  for (int i = 0; i < ri->header_count; i++) {
    if (strcasecmp(ri->headers[i].name, "Transfer-Encoding") == 0) {
      ri->headers[i].name = length_name;
      ri->headers[i].value = b->length_text;
    }
  }
}

/* Decodes the len bytes at at, which lie right behind the head (and the
 * body bytes decoded in place before them), stores the body bytes they
 * carry and leaves what follows the body's end right behind the head (or
 * the body, when it stays in place). BODY_MORE, BODY_WHOLE or
 * BODY_REFUSED. */
static int decode_piece(struct mg_connection *conn, char *at, int len) {
  struct request_body *b = &conn->body;
  int consumed = 0, produced = 0;
  int r = chunked_decode(&b->decoder, at, len, &consumed, &produced);
  if (r == CHUNKED_ERROR) return refuse_body(conn, 400, "Bad Request");
  if (r == CHUNKED_TOO_LARGE) return refuse_body(conn, 413, "Request Entity Too Large");
  if (r == CHUNKED_DONE && b->stored == 0 && b->fd < 0) {
    /* The whole body came in this piece: it is read where it is. */
    b->data = at;
    b->in_buffer = produced;
    b->stored = produced;
  } else if (produced > 0 && !store_piece(conn, at, produced)) {
    return refuse_body(conn, 500, "Internal Server Error");
  }
  char *next = conn->buffer + conn->request_length + b->in_buffer;
  int rest = len - consumed;
  memmove(next, at + consumed, (size_t)rest);
  conn->data_length = (int)(next - conn->buffer) + rest;
  if (r != CHUNKED_DONE) return BODY_MORE;
  body_is_whole(conn);
  return BODY_WHOLE;
}

int begin_body(struct mg_connection *conn) {
  struct request_body *b = &conn->body;
  const struct mg_context *ctx = conn->context;
  b->expected = conn->content_length;
  b->stored = 0;
  int behind = conn->data_length - conn->request_length;
  if (b->expected == BODY_CHUNKED) {
    b->chunked = 1;
    b->decoder.limit = ctx->max_body_size;
    return decode_piece(conn, conn->buffer + conn->request_length, behind);
  }
  if (b->fd < 0 && behind >= b->expected) {
    /* The whole body came with its head: it is read where it is. */
    b->data = conn->buffer + conn->request_length;
    b->in_buffer = (int)b->expected;
    b->stored = b->expected;
    return BODY_WHOLE;
  }
  if (b->fd < 0 && b->expected <= ctx->body_buffer_size) {
    b->memory = static_cast<char *>(malloc((size_t)b->expected));
    if (b->memory == nullptr) return refuse_body(conn, 413, "Request Entity Too Large");
    b->room = (int)b->expected;
  } else if (b->fd < 0 && (b->fd = open_unnamed_file(temp_dir(ctx))) < 0) {
    send_system_error(conn, 500, "Internal Server Error", "open", temp_dir(ctx));
    conn->must_close = 1;
    write_access_log(conn);
    return BODY_REFUSED;
  }
  /* What came behind the head goes first; the rest of the buffer holds
   * nothing of a next request, since no head may follow an unread body. */
  if (behind > 0) {
    if (!store_piece(conn, conn->buffer + conn->request_length, behind)) {
      b->error = errno;
      conn->must_close = 1;
      body_is_whole(conn);
      return BODY_WHOLE;
    }
    conn->data_length = conn->request_length;
  }
  return BODY_MORE;
}

int collect_body(struct mg_connection *conn) {
  struct request_body *b = &conn->body;
  if (output_pending(conn)) {
    /* The interim reply goes before the body comes. */
    int sent = send_pending(conn);
    if (sent != 1) return sent;
  }
  if (b->chunked) return collect_chunked(conn);
  char piece[BODY_PIECE];
  int64_t moved = 0;
  while (b->stored < b->expected) {
    if (moved >= BODY_TURN_BYTES) return READ_LATER;
    int64_t left = b->expected - b->stored;
    int want = left < BODY_PIECE ? (int)left : BODY_PIECE;
    char *into = b->fd < 0 ? b->memory + b->stored : piece;
    int n = conn->io->read_now(conn, into, want);
    if (n == READ_LATER || n == WRITE_FIRST) return n;
    if (n < 0) return -1; /* nobody to answer */
    if (n == 0) {
      /* The handler sees the body end early, as its reading would have,
       * and answers a peer that only shut its side down. */
      conn->must_close = 1;
      break;
    }
    conn->progress_ms.store(monotonic_ms());
    if (!store_piece(conn, into, n)) {
      /* The handler reports it (a PUT names its target): the request is
       * served with the part stored, and the connection ends after it. */
      b->error = errno;
      conn->must_close = 1;
      break;
    }
    moved += n;
  }
  body_is_whole(conn);
  return BODY_WHOLE;
}

/* The pieces of a chunked body are read right behind the head, where they
 * are decoded. */
static int collect_chunked(struct mg_connection *conn) {
  int64_t moved = 0;
  for (;;) {
    if (moved >= BODY_TURN_BYTES) return READ_LATER;
    char *at = conn->buffer + conn->data_length;
    int room = conn->buffer_size - conn->data_length;
    if (room <= 0) return refuse_body(conn, 413, "Request Entity Too Large");
    int n = conn->io->read_now(conn, at, room < BODY_PIECE ? room : BODY_PIECE);
    if (n == READ_LATER || n == WRITE_FIRST) return n;
    if (n < 0) return -1;
    /* Without its last chunk the body's length is not known: no handler
     * may take what came as the whole. */
    if (n == 0) return refuse_body(conn, 400, "Bad Request");
    conn->progress_ms.store(monotonic_ms());
    int r = decode_piece(conn, at, n);
    if (r != BODY_MORE) return r;
    moved += n;
  }
}

void release_body(struct mg_connection *conn) {
  struct request_body *b = &conn->body;
  free(b->memory);
  if (b->fd >= 0) close(b->fd);
  memset(b, 0, sizeof *b);
  b->fd = -1;
}

int take_put_body_file(struct mg_connection *conn) {
  struct request_body *b = &conn->body;
  if (b->fd < 0 || !b->fd_in_target_dir || b->stored != b->expected) return -1;
  int fd = b->fd;
  b->fd = -1;
  conn->content_read = b->stored;
  return fd;
}

void put_body_into_dir(struct mg_connection *conn, const char *dir) {
  struct request_body *b = &conn->body;
  if (b->fd >= 0 || (conn->content_length != BODY_CHUNKED &&
                     conn->content_length <= conn->context->body_buffer_size))
    return;
  /* Only a file a link can name becomes the target; without one the body
   * goes to the temporary folder and the PUT copies it. */
  int unsupported;
  b->fd = open_tmpfile(dir, &unsupported);
  b->fd_in_target_dir = b->fd >= 0;
}

int mg_read(struct mg_connection *conn, void *buf, size_t len) {
  if (conn->content_read >= conn->content_length) return 0;
  int64_t want = conn->content_length - conn->content_read;
  if ((uint64_t)want > len) want = (int64_t)len;
  if (want > INT_MAX) want = INT_MAX;
  const struct request_body *b = &conn->body;
  if (conn->content_read + want > b->stored) want = b->stored - conn->content_read;
  if (want <= 0) return 0;
  if (b->fd < 0) {
    memcpy(buf, b->data + conn->content_read, (size_t)want);
  } else {
    ssize_t n;
    while ((n = pread(b->fd, buf, (size_t)want, (off_t)conn->content_read)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return 0;
    want = n;
  }
  conn->content_read += want;
  return (int)want;
}

int pass_request_body(struct mg_connection *conn, const char *step,
                      int (*put)(void *target, const char *data, int len), void *target) {
  if (conn->content_length == -1) {
    send_status_reply(conn, 411, "Length Required", "%s", "");
    return 0;
  }
  char chunk[BODY_PIECE];
  while (conn->content_read < conn->content_length) {
    int n = mg_read(conn, chunk, sizeof chunk);
    if (n <= 0) {
      log_engine_error(conn, "%s: the body ended after %lld of %lld bytes", step,
                       (long long)conn->content_read, (long long)conn->content_length);
      send_status_reply(conn, 577, "Internal Server Error", "%s", "");
      return 0;
    }
    if (!put(target, chunk, n)) return 0;
  }
  return 1;
}

namespace {
/* Where forward_request_body puts the body. */
struct forward_target {
  struct mg_connection *conn, *dest;
};
} /* namespace */

/* The forwarding's put: all of it to the peer or pipe, else 577. */
static int write_to_peer(void *target, const char *data, int len) {
  const struct forward_target *t = static_cast<const struct forward_target *>(target);
  if (raw_write(t->dest, data, len) == len) return 1;
  log_engine_error(t->conn, "%s: write: %s", "forward_request_body", strerror(errno));
  send_status_reply(t->conn, 577, "Internal Server Error", "%s", "");
  return 0;
}

int forward_request_body(struct mg_connection *conn, struct mg_connection *dest) {
  struct forward_target target = {conn, dest};
  return pass_request_body(conn, "forward_request_body", write_to_peer, &target);
}
