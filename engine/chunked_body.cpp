/*
 * chunked_body.cpp: decoding a request body sent with "Transfer-Encoding:
 * chunked", in place and in whatever pieces it arrives. Pure: no socket, no
 * allocation; the caller reads, decides the limit and answers the errors.
 *
 *   chunked-body = *chunk last-chunk trailer-section line-end
 *   chunk        = chunk-size [ chunk-ext ] line-end chunk-data line-end
 *   chunk-size   = 1*HEXDIG                  (beyond INT64_MAX: error)
 *   chunk-ext    = *blank ";" ext-text       (ignored; quoted strings and
 *                                             their \-escapes are followed
 *                                             so that one cannot stay open)
 *   last-chunk   = 1*"0" [ chunk-ext ] line-end
 *   trailer-line = name ":" value line-end   (read and dropped)
 *   line-end     = CR LF | LF
 *
 * A bare LF ends a line, as it does in request heads (request_parse.cpp): a
 * client that writes its head that way writes its chunk lines that way too.
 * A CR that no LF follows is refused there and here, since some parsers end
 * a line at it and would frame the body differently. Control bytes other
 * than HTAB are refused in size lines and trailers for the same reason.
 *
 * A size line, and the trailer section as a whole, may be CHUNKED_LINE_MAX
 * bytes long: they carry nothing we keep, so a peer cannot hold a
 * connection with them beyond that. Every byte is looked at once; chunk
 * data moves in runs.
 *
 *   SIZE_FIRST --hex--> SIZE --hex--> SIZE
 *   SIZE --blank--> SIZE_BLANK --";"--> EXT     SIZE --";"--> EXT
 *   EXT --'"'--> EXT_QUOTED --'"'--> EXT        EXT_QUOTED --"\"--> EXT_ESCAPE --> EXT_QUOTED
 *   SIZE, EXT --CR--> SIZE_CR --LF--> (size line ends)
 *   SIZE, EXT --LF--> (size line ends): size > 0: DATA; size 0: TRAILER_START
 *   DATA --size bytes--> DATA_END --CR--> DATA_CR --LF--> SIZE_FIRST
 *                        DATA_END --LF--> SIZE_FIRST
 *   TRAILER_START --name byte--> TRAILER_NAME --":"--> TRAILER_VALUE
 *   TRAILER_VALUE --CR--> TRAILER_CR --LF--> TRAILER_START
 *   TRAILER_VALUE --LF--> TRAILER_START
 *   TRAILER_START --CR--> END_CR --LF--> DONE     TRAILER_START --LF--> DONE
 *   any other byte, a size beyond INT64_MAX, a line too long --> ERROR
 *   a size that takes the total past the limit --> TOO_LARGE
 */
#include <string.h>

#include "internal.h"

enum chunked_state {
  SIZE_FIRST, /* zero, as a zero-filled decoder starts */
  SIZE,
  SIZE_BLANK,
  EXT,
  EXT_QUOTED,
  EXT_ESCAPE,
  SIZE_CR,
  DATA,
  DATA_END,
  DATA_CR,
  TRAILER_START,
  TRAILER_NAME,
  TRAILER_VALUE,
  TRAILER_CR,
  END_CR,
  STATE_DONE,
  STATE_ERROR,
  STATE_TOO_LARGE
};

enum { CHUNKED_LINE_MAX = 4096 };

static int step(struct chunked_decoder *d, const char *in, int n, char *out, int *written);
static int size_line_end(struct chunked_decoder *d);
static int hex_value(unsigned char c);
static int is_control(unsigned char c);

int chunked_decode(struct chunked_decoder *d, char *data, int len, int *consumed, int *produced) {
  int in = 0;
  *produced = 0;
  while (in < len && d->state < STATE_DONE)
    in += step(d, data + in, len - in, data + *produced, produced);
  *consumed = d->state == STATE_DONE ? in : len;
  if (d->state == STATE_DONE) return CHUNKED_DONE;
  if (d->state == STATE_ERROR) return CHUNKED_ERROR;
  if (d->state == STATE_TOO_LARGE) return CHUNKED_TOO_LARGE;
  return CHUNKED_MORE;
}

/* The one transition: takes a run of chunk data, or one byte of a line,
 * from the n > 0 bytes at in; body bytes go to out (never past in). Gives
 * the bytes taken. */
static int step(struct chunked_decoder *d, const char *in, int n, char *out, int *written) {
  if (d->state == DATA) {
    int run = d->chunk_left < n ? (int)d->chunk_left : n;
    memmove(out, in, (size_t)run);
    *written += run;
    d->total += run;
    d->chunk_left -= run;
    if (d->chunk_left == 0) d->state = DATA_END;
    return run;
  }
  unsigned char c = (unsigned char)*in;
  int next = STATE_ERROR;
  if (++d->line_length > CHUNKED_LINE_MAX) {
    d->state = STATE_ERROR;
    return 1;
  }
  switch (d->state) {
    case SIZE_FIRST:
    case SIZE: {
      int digit = hex_value(c);
      if (digit >= 0) {
        /* chunk_left holds the size while its digits come. */
        if (d->chunk_left <= (INT64_MAX - digit) >> 4) {
          d->chunk_left = d->chunk_left << 4 | digit;
          next = SIZE;
        }
      } else if (d->state == SIZE) {
        if (c == ' ' || c == '\t')
          next = SIZE_BLANK;
        else if (c == ';')
          next = EXT;
        else if (c == '\r')
          next = SIZE_CR;
        else if (c == '\n')
          next = size_line_end(d);
      }
      break;
    }
    case SIZE_BLANK:
      if (c == ' ' || c == '\t')
        next = SIZE_BLANK;
      else if (c == ';')
        next = EXT;
      break;
    case EXT:
      if (c == '\r')
        next = SIZE_CR;
      else if (c == '\n')
        next = size_line_end(d);
      else if (c == '"')
        next = EXT_QUOTED;
      else if (!is_control(c))
        next = EXT;
      break;
    case EXT_QUOTED:
      if (c == '"')
        next = EXT;
      else if (c == '\\')
        next = EXT_ESCAPE;
      else if (!is_control(c))
        next = EXT_QUOTED;
      break;
    case EXT_ESCAPE:
      if (!is_control(c)) next = EXT_QUOTED;
      break;
    case SIZE_CR:
      if (c == '\n') next = size_line_end(d);
      break;
    case DATA_END:
      if (c == '\r')
        next = DATA_CR;
      else if (c == '\n')
        next = SIZE_FIRST;
      break;
    case DATA_CR:
      if (c == '\n') next = SIZE_FIRST;
      break;
    case TRAILER_START:
      if (c == '\r')
        next = END_CR;
      else if (c == '\n')
        next = STATE_DONE;
      else if (c > ' ' && c != 0x7f && c != ':')
        next = TRAILER_NAME;
      break;
    case TRAILER_NAME:
      if (c == ':')
        next = TRAILER_VALUE;
      else if (c > ' ' && c != 0x7f)
        next = TRAILER_NAME;
      break;
    case TRAILER_VALUE:
      if (c == '\r')
        next = TRAILER_CR;
      else if (c == '\n')
        next = TRAILER_START;
      else if (!is_control(c))
        next = TRAILER_VALUE;
      break;
    case TRAILER_CR:
    case END_CR:
      if (c == '\n') next = d->state == END_CR ? STATE_DONE : TRAILER_START;
      break;
  }
  /* A new size line starts its count; trailer lines share one count. */
  if (next == SIZE_FIRST) d->line_length = 0;
  d->state = next;
  return 1;
}

/* The size is known: the state that follows its line. */
static int size_line_end(struct chunked_decoder *d) {
  int64_t size = d->chunk_left;
  if (size > INT64_MAX - d->total) return STATE_ERROR;
  if (d->limit > 0 && size > d->limit - d->total) return STATE_TOO_LARGE;
  d->line_length = 0;
  return size > 0 ? DATA : TRAILER_START;
}

static int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Below 0x20 except HTAB, and DEL; bytes of 0x80 and above are text. */
static int is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
