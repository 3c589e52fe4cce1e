/*
 * request_loop.cpp: a connection's request loop. Reads each head into the
 * connection's buffer, rejects what cannot be served, hands the rest to the
 * dispatcher (or the proxy on proxy ports), logs it, and keeps the
 * connection for another request when both sides want that.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "internal.h"

static int finish_previous_request(struct mg_connection *conn);
static void reset_request(struct mg_connection *conn);

/*
 * Request boundaries on a kept connection: what the handler left of the
 * previous body is skipped (up to its Content-Length), and the bytes behind
 * it stay in the buffer as the start of the next request. Gives false when
 * the connection failed while skipping.
 */
static int finish_previous_request(struct mg_connection *conn) {
  int64_t body = conn->content_length > 0 ? conn->content_length : 0;
  int64_t buffered = conn->data_length - conn->request_length;
  if (buffered > body) buffered = body;
  int64_t consumed = conn->content_read > buffered ? conn->content_read : buffered;
  int64_t unread = body - consumed;
  char discard[4096];
  while (unread > 0) {
    int n = conn->io->read(conn, discard,
                           unread < (int64_t)sizeof discard ? (int)unread : (int)sizeof discard);
    if (n <= 0) return 0;
    unread -= n;
  }
  int next = conn->request_length + (int)buffered;
  memmove(conn->buffer, conn->buffer + next, (size_t)(conn->data_length - next));
  conn->data_length -= next;
  return 1;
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
}

void serve_connection(struct mg_connection *conn) {
  struct mg_request_info *ri = &conn->request;
  conn->data_length = 0;
  conn->request_length = 0;
  conn->content_length = -1;
  for (;;) {
    reset_request(conn);
    conn->request_length =
        read_request_head(conn, conn->buffer, conn->buffer_size, &conn->data_length);
    if (conn->request_length == 0 && conn->data_length >= conn->buffer_size) {
      send_status_reply(conn, 413, "Request Too Large", "%s", "");
      return;
    }
    if (conn->request_length <= 0) return; /* closed, failed, or malformed */

    conn->buffer[conn->request_length - 1] = '\0';
    int parsed = parse_request(conn->buffer, ri);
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
    } else if (parsed != 1 || framing != 0 ||
               (!conn->client.proxy_port && ri->uri[0] != '/' && strcmp(ri->uri, "*") != 0)) {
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
      if (conn->detached) return; /* the record is no longer ours */
    }
    if (conn->proxy_peer == nullptr && !keep_alive_requested(conn)) return;
    if (!finish_previous_request(conn)) return;
  }
}
