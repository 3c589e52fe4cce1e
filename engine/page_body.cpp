/*
 * page_body.cpp: the body of a page whose length is known only once it has
 * been made (a directory listing, an include page). To an HTTP/1.1 client
 * it goes in chunks, one per write, so that the connection stays for the
 * next request; to an HTTP/1.0 client, which may not know chunks, the end
 * of the connection ends it.
 */
#include <stdio.h>
#include <string.h>

#include "internal.h"

static int page_read(struct mg_connection *conn, void *buf, int len);
static int page_write(struct mg_connection *conn, const void *buf, int len, int more);
static int write_under(struct mg_connection *conn, const struct page_body *page, const void *data,
                       int len, int more);

/* While the page goes out, conn->io is the record's io: the record is where
 * conn->io points. */
static const struct page_body *page_of(const struct mg_connection *conn) {
  return (const struct page_body *)conn->io;
}

static int page_read(struct mg_connection *conn, void *buf, int len) {
  return page_of(conn)->under->read(conn, buf, len);
}

static int write_under(struct mg_connection *conn, const struct page_body *page, const void *data,
                       int len, int more) {
  const char *p = (const char *)data;
  for (int written = 0; written < len;) {
    int n = page->under->write(conn, p + written, len - written, more);
    if (n <= 0) return 0;
    written += n;
  }
  return 1;
}

/* chunk = size-in-hex CRLF data CRLF. A chunk cut short leaves the client
 * unable to find the next reply: the connection ends after this one. */
static int page_write(struct mg_connection *conn, const void *buf, int len, int more) {
  const struct page_body *page = page_of(conn);
  if (len <= 0) return 0; /* an empty chunk would end the page */
  char size[16];
  int n = snprintf(size, sizeof size, "%x\r\n", (unsigned)len);
  if (!write_under(conn, page, size, n, 1) || !write_under(conn, page, buf, len, 1) ||
      !write_under(conn, page, "\r\n", 2, more)) {
    conn->must_close = 1;
    return -1;
  }
  return len;
}

int begin_page(struct reply_head *head, struct page_body *page) {
  struct mg_connection *conn = head->conn;
  int chunked = strcmp(conn->request.http_version, "1.1") == 0;
  reply_length(head, chunked ? REPLY_CHUNKED : REPLY_NO_LENGTH);
  page->under = nullptr;
  int sent = reply_send(head, nullptr);
  if (sent && chunked && !is_head_request(conn)) {
    page->io = {page_read, page_write, nullptr, nullptr};
    page->under = conn->io;
    conn->io = &page->io;
  }
  return sent;
}

void end_page(struct mg_connection *conn, struct page_body *page) {
  if (page->under == nullptr) return;
  conn->io = page->under;
  if (raw_write(conn, "0\r\n\r\n", 5) != 5) conn->must_close = 1;
}
