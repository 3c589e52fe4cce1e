/*
 * request_loop.cpp: a connection's request loop on a worker. The connection
 * layer hands over a connection with a whole head in its buffer (or a full
 * buffer); the loop rejects what cannot be served, hands the rest to the
 * dispatcher (or the proxy on proxy ports), logs it, and goes on with a
 * pipelined request already in the buffer. A connection that both sides
 * keep goes back to the layer to wait for its next head.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "internal.h"

static void finish_previous_request(struct mg_connection *conn);
static void reset_request(struct mg_connection *conn);

/*
 * Request boundaries on a kept connection: what the handler left of the
 * previous body (up to its Content-Length) is dropped, the part in the
 * buffer here, the part still to come by the connection layer as it comes
 * (body_left), so that no worker waits for it. The bytes behind the body
 * stay in the buffer as the start of the next request.
 */
static void finish_previous_request(struct mg_connection *conn) {
  int64_t body = conn->content_length > 0 ? conn->content_length : 0;
  int64_t buffered = conn->data_length - conn->request_length;
  if (buffered > body) buffered = body;
  int64_t consumed = conn->content_read > buffered ? conn->content_read : buffered;
  conn->body_left = body - consumed;
  int next = conn->request_length + (int)buffered;
  memmove(conn->buffer, conn->buffer + next, (size_t)(conn->data_length - next));
  conn->data_length -= next;
}

static void reset_request(struct mg_connection *conn) {
  struct mg_request_info *ri = &conn->request;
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
  conn->body_left = 0;
}

enum served serve_requests(struct mg_connection *conn) {
  struct mg_request_info *ri = &conn->request;
  for (;;) {
    reset_request(conn);
    conn->request_length = header_block_length(conn->buffer, conn->data_length);
    if (conn->request_length == 0 && conn->data_length >= conn->buffer_size) {
      send_status_reply(conn, 413, "Request Too Large", "%s", "");
      return SERVED_CLOSE;
    }
    if (conn->request_length == 0) return SERVED_KEEP; /* the next head is not all here */
    if (conn->request_length < 0) return SERVED_CLOSE; /* malformed */

    conn->buffer[conn->request_length - 1] = '\0';
    int parsed = parse_request_head(conn);
    int framing = parsed == 1 ? request_framing(ri, &conn->content_length) : 0;
    if (parsed != 1 || framing != 0) {
      /* Where this request's body ends is not known, so nothing behind its
       * head may be read as the next request. */
      conn->must_close = 1;
    }
    if (framing == 411) {
      send_status_reply(conn, 411, "Length Required", "%s", "");
    } else if (framing == 413) {
      send_status_reply(conn, 413, "Request Too Large", "%s", "");
    } else if (parsed != 1 || framing != 0) {
      send_status_reply(conn, 400, "Bad Request", "Cannot parse HTTP request: [%.*s]",
                        conn->data_length, conn->buffer);
    } else if (strcmp(ri->http_version, "1.0") != 0 && strcmp(ri->http_version, "1.1") != 0) {
      send_status_reply(conn, 505, "HTTP version not supported", "%s", "");
      write_access_log(conn);
    } else {
      conn->start_time = time(nullptr);
      if (conn->client.proxy_port) {
        serve_proxy_request(conn);
      } else {
        dispatch_request(conn);
      }
      write_access_log(conn);
      if (conn->detached) return SERVED_DETACHED; /* the record is no longer ours */
    }
    if (conn->proxy_peer == nullptr && !keep_alive_requested(conn)) return SERVED_CLOSE;
    finish_previous_request(conn);
    if (conn->body_left > 0) return SERVED_KEEP;
  }
}
