/*
 * page_body.cpp: the body of a page whose length is known only once it has
 * been made (a directory listing, an include page). To an HTTP/1.1 client
 * it goes in chunks, one per write, so that the connection stays for the
 * next request; to an HTTP/1.0 client, which may not know chunks, the end
 * of the connection ends it. The chunks wait in the connection's output
 * (up to its bound), so that a page of many small writes leaves in few
 * segments once it is made.
 */
#include <stdio.h>
#include <string.h>

#include "internal.h"

static int hold_or_write(struct mg_connection *conn, const void *data, int64_t len);

/* Bytes of a chunk framed in one piece; longer ones go in three. */
enum { CHUNK_PIECE = 4096 };

static int hold_or_write(struct mg_connection *conn, const void *data, int64_t len) {
  return hold_reply_bytes(conn, data, len) || send_reply_bytes(conn, data, len) == len;
}

/* chunk = size-in-hex CRLF data CRLF. A chunk cut short leaves the client
 * unable to find the next reply: the connection ends after this one. */
int64_t write_chunk(struct mg_connection *conn, const void *data, int64_t len) {
  if (len <= 0) return 0; /* an empty chunk would end the page */
  char piece[CHUNK_PIECE + 32];
  int n = snprintf(piece, sizeof piece, "%llx\r\n", (unsigned long long)len);
  int whole;
  if (len <= CHUNK_PIECE) {
    memcpy(piece + n, data, (size_t)len);
    memcpy(piece + n + len, "\r\n", 2);
    whole = hold_or_write(conn, piece, n + len + 2);
  } else {
    whole = hold_or_write(conn, piece, n) && hold_or_write(conn, data, len) &&
            hold_or_write(conn, "\r\n", 2);
  }
  if (whole) return len;
  conn->must_close = 1;
  return 0;
}

int begin_page(struct reply_head *head, struct page_body *page) {
  struct mg_connection *conn = head->conn;
  int chunked = strcmp(conn->request->http_version, "1.1") == 0;
  reply_length(head, chunked ? REPLY_CHUNKED : REPLY_NO_LENGTH);
  page->chunked = 0;
  int sent = reply_send(head, nullptr);
  if (sent && chunked && !is_head_request(conn)) {
    page->chunked = 1;
    conn->chunked_reply = 1;
  }
  return sent;
}

void end_page(struct mg_connection *conn, struct page_body *page) {
  if (!page->chunked) return;
  conn->chunked_reply = 0;
  if (!hold_or_write(conn, "0\r\n\r\n", 5)) conn->must_close = 1;
}
