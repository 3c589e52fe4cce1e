/*
 * request_loop.cpp: one request of a connection, in the two steps the
 * connection layer takes. begin_request looks at a whole head: it rejects
 * what cannot be served and answers what the head alone decides (framing,
 * version, Expect, size, authorization) before a byte of the body is read;
 * otherwise it starts the body's collection. serve_request hands the
 * request, its body collected, to the dispatcher (or the proxy on proxy
 * ports) and logs it. finish_request makes room for the next head.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "internal.h"

static void reset_request(struct mg_connection *conn);
static int has_body(const struct mg_connection *conn);
static int refuse(struct mg_connection *conn, int status, const char *reason);

/* The bytes behind the head and the body stay in the buffer as the start of
 * the next request. */
void finish_request(struct mg_connection *conn) {
  int next = conn->request_length + conn->body.in_buffer;
  if (next > conn->data_length) next = conn->data_length;
  memmove(conn->buffer, conn->buffer + next, (size_t)(conn->data_length - next));
  conn->data_length -= next;
  release_body(conn);
  reset_request(conn);
}

static void reset_request(struct mg_connection *conn) {
  struct mg_request_info *ri = conn->request;
  free(ri->remote_user);
  ri->remote_user = nullptr;
  /* The buffer's bytes move between requests: no text of the previous
   * request may stay reachable, the query included. */
  ri->request_method = ri->uri = ri->http_version = ri->query_string = nullptr;
  ri->header_count = 0;
  ri->status_code = -1;
  conn->bytes_sent = 0;
  conn->content_read = 0;
  conn->content_length = -1;
  conn->request_length = 0;
  conn->must_close = 0;
  conn->put_checked = 0;
  conn->path_stat_taken = 0;
}

static int has_body(const struct mg_connection *conn) {
  return conn->content_length > 0 || conn->content_length == BODY_CHUNKED;
}

/* A request refused on its head: a body that may follow is never read,
 * so nothing behind the head can be read as the next request. */
static int refuse(struct mg_connection *conn, int status, const char *reason) {
  if (has_body(conn)) conn->must_close = 1;
  send_status_reply(conn, status, reason, "%s", "");
  write_access_log(conn);
  return REQUEST_ANSWERED;
}

int begin_request(struct mg_connection *conn) {
  struct mg_request_info *ri = conn->request;
  reset_request(conn);
  conn->request_length = header_block_length(conn->buffer, conn->data_length);
  if (conn->request_length == 0) {
    conn->must_close = 1;
    send_status_reply(conn, 413, "Request Too Large", "%s", "");
    return REQUEST_ANSWERED;
  }
  if (conn->request_length < 0) return REQUEST_DROP; /* malformed */

  conn->buffer[conn->request_length - 1] = '\0';
  int parsed = parse_request_head(conn);
  int framing = parsed == 1 ? request_framing(ri, &conn->content_length) : 0;
  if (parsed != 1 || framing != 0) {
    /* Where this request's body ends is not known, so nothing behind its
     * head may be read as the next request. */
    conn->must_close = 1;
    if (framing == 501) {
      send_status_reply(conn, 501, "Not Implemented", "%s", "");
    } else if (framing == 413) {
      send_status_reply(conn, 413, "Request Too Large", "%s", "");
    } else {
      send_status_reply(conn, 400, "Bad Request", "Cannot parse HTTP request: [%.*s]",
                        conn->data_length, conn->buffer);
    }
    return REQUEST_ANSWERED;
  }
  if (strcmp(ri->http_version, "1.0") != 0 && strcmp(ri->http_version, "1.1") != 0)
    return refuse(conn, 505, "HTTP version not supported");

  const char *expect = find_header(ri, "Expect");
  if (has_body(conn) && expect != nullptr && strcasecmp(expect, "100-continue") != 0)
    return refuse(conn, 417, "Expectation Failed");
  const struct mg_context *ctx = conn->context;
  if (ctx->max_body_size > 0 && conn->content_length > ctx->max_body_size)
    return refuse(conn, 413, "Request Entity Too Large");
  if (!conn->client.proxy_port && !dispatch_head(conn)) {
    if (has_body(conn)) conn->must_close = 1;
    write_access_log(conn);
    return REQUEST_ANSWERED;
  }
  if (!has_body(conn)) return REQUEST_READY;
  if (expect != nullptr) {
    struct reply_head head;
    reply_start(&head, conn, 100, "Continue");
    reply_send(&head, nullptr);
  }
  int begun = begin_body(conn);
  if (begun == BODY_REFUSED) return REQUEST_ANSWERED;
  return begun == BODY_WHOLE ? REQUEST_READY : REQUEST_BODY;
}

void serve_request(struct mg_connection *conn) {
  conn->start_time = time(nullptr);
  if (conn->client.proxy_port) {
    serve_proxy_request(conn);
  } else {
    dispatch_request(conn);
  }
  write_access_log(conn);
}
