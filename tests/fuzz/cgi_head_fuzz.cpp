/*
 * cgi_head_fuzz.cpp: a CGI program's header block, read from a pipe into
 * the 512-byte buffer the CGI handler uses, split into header lines and
 * turned into the reply head, as the handler does with a program's output.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fuzz_engine.h"

static mg_context *context;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0; /* fits a pipe without a reader */
  if (context == nullptr) context = fuzz_new_context(nullptr, nullptr);
  int fds[2];
  if (pipe(fds) != 0) abort();
  if (size > 0 && write(fds[1], data, size) != (ssize_t)size) abort();
  close(fds[1]);
  mg_connection out = {};
  attach_pipe(&out, fds[0]);

  mg_connection *conn = fuzz_new_connection(context, 0, nullptr, 0, 1);
  char buf[512];
  int data_len = 0;
  int head_len = read_request_head(&out, buf, (int)sizeof buf, &data_len);
  if (data_len < 0 || data_len > (int)sizeof buf || head_len > data_len) abort();
  if (head_len > 0) {
    buf[head_len - 1] = '\0';
    mg_request_info head;
    memset(&head, 0, sizeof head);
    char *cursor = buf;
    if (!parse_header_lines(&cursor, &head)) head.header_count = 0;
    if (head.header_count < 0 || head.header_count > MAX_HEADERS) abort();
    const char *status_line = find_header(&head, "Status");
    int status = status_line != nullptr ? atoi(status_line) : 200;
    reply_head reply;
    reply_start(&reply, conn, status, "OK");
    for (int i = 0; i < head.header_count; i++) {
      if (head.headers[i].name < buf || head.headers[i].value >= buf + head_len) abort();
      reply_header(&reply, "%s: %s", head.headers[i].name, head.headers[i].value);
    }
    reply_send(&reply, nullptr);
    mg_write(conn, buf + head_len, (size_t)(data_len - head_len));
    copy_file_body(conn, &out, INT64_MAX);
  }
  close(fds[0]);
  fuzz_free_connection(conn);
  return 0;
}
