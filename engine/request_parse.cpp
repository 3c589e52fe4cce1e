/*
 * request_parse.cpp: finding the end of a request head and splitting it in
 * place into the request record. The parsers only parse and give a code;
 * the request loop writes the error replies. Also used on CGI output.
 */
#include <ctype.h>
#include <string.h>

#include "internal.h"

static const char *const method_table[] = {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE"};

/*
 * head = *(line) empty-line, where lines end in LF or CRLF.
 * Gives the length through the empty line's LF, 0 while incomplete, -1 when
 * a control byte (below 0x20 except CR and LF, or 0x7F) precedes an
 * incomplete head. Bytes of 0x80 and above are allowed.
 */
int header_block_length(const char *b, int n) {
  int result = 0;
  for (int i = 0; i < n - 1; i++) {
    unsigned char c = (unsigned char)b[i];
    if (c < 0x80 && (c < 0x20 || c == 0x7f) && c != '\r' && c != '\n') {
      result = -1;
    } else if (c == '\n' && b[i + 1] == '\n') {
      return i + 2;
    } else if (c == '\n' && i + 2 < n && b[i + 1] == '\r' && b[i + 2] == '\n') {
      return i + 3;
    }
  }
  return result;
}

int read_request_head(struct mg_connection *conn, char *buf, int size, int *data_length) {
  /* Bytes kept from a pipelined request may already hold a whole head. */
  int result = header_block_length(buf, *data_length);
  while (result == 0 && *data_length < size) {
    int n = raw_read(conn, buf + *data_length, size - *data_length);
    if (n <= 0) break;
    /* What was scanned holds no end and no control byte, and only its last
     * two bytes can begin an end, so each byte is scanned about once: a
     * client trickling its head cannot make the worker rescan it. */
    int from = *data_length > 2 ? *data_length - 2 : 0;
    *data_length += n;
    result = header_block_length(buf + from, *data_length - from);
    if (result > 0) result += from;
  }
  return result;
}

/* The token up to the first delimiter; the delimiter and the skip-set bytes
 * after it become zero bytes and the cursor moves behind them. */
char *split_token(char **cursor, const char *delimiters, const char *skip) {
  char *begin = *cursor;
  char *end = begin + strcspn(begin, delimiters);
  if (*end != '\0') {
    *end++ = '\0';
    while (*end != '\0' && strchr(skip, *end) != nullptr) *end++ = '\0';
  }
  *cursor = end;
  return begin;
}

/* header = name ":" *blank value (CR|LF)+ ; at most 64, an empty name ends. */
void parse_header_lines(char **cursor, struct mg_request_info *ri) {
  for (int i = 0; i < MAX_HEADERS; i++) {
    char *name = split_token(cursor, ":", " ");
    char *value = split_token(cursor, "\r\n", "\r\n");
    if (*name == '\0') break;
    ri->headers[i].name = name;
    ri->headers[i].value = value;
    ri->header_count = i + 1;
  }
}

/* request-line = method " "+ target " "+ "HTTP/" version (CR|LF)+ headers */
int parse_request(char *text, struct mg_request_info *ri) {
  while (*text != '\0' && isspace((unsigned char)*text)) text++;
  ri->request_method = split_token(&text, " ", " ");
  ri->uri = split_token(&text, " ", " ");
  ri->http_version = split_token(&text, "\r\n", "\r\n");
  int known = 0;
  for (const char *method : method_table) known |= strcmp(ri->request_method, method) == 0;
  if (!known || strncmp(ri->http_version, "HTTP/", 5) != 0) return 0;
  ri->http_version += 5;
  parse_header_lines(&text, ri);
  return 1;
}
