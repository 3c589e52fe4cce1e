/*
 * chunked_body_fuzz.cpp: chunked request bodies. The decoder must give the
 * same result fed whole, one byte at a time and in pieces of the size the
 * first input byte gives, and the same as the reference below, which reads
 * the whole input line by line. The second byte gives the limit (odd: its
 * upper bits, even: none); the rest is the body.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_engine.h"

namespace {

const size_t kLineMax = 4096; /* a size line, and the trailer section, at most */

struct outcome {
  int result;
  std::string body;
  size_t used; /* input bytes up to the body's end; done only */
  bool operator==(const outcome &o) const {
    return result == o.result && body == o.body && used == o.used;
  }
};

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

/* A whole size line, its line end taken off, whose size fits: its size. */
bool size_line(const std::string &line, int64_t *size) {
  size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
  if (digits == std::string::npos) digits = line.size();
  if (digits == 0) return false;
  if (digits < line.size()) {
    size_t semicolon = line.find_first_not_of(" \t", digits);
    if (semicolon == std::string::npos || line[semicolon] != ';') return false;
    bool quoted = false;
    for (size_t i = semicolon + 1; i < line.size(); i++) {
      unsigned char c = (unsigned char)line[i];
      if (is_control(c)) return false;
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted && c == '\\') {
        if (++i == line.size() || is_control((unsigned char)line[i])) return false;
      }
    }
    if (quoted) return false;
  }
  std::string hex = line.substr(0, digits);
  hex.erase(0, hex.find_first_not_of('0') == std::string::npos ? hex.size() - 1
                                                               : hex.find_first_not_of('0'));
  if (hex.size() > 16) return false;
  unsigned long long value = strtoull(hex.c_str(), nullptr, 16);
  if (value > (unsigned long long)INT64_MAX) return false;
  *size = (int64_t)value;
  return true;
}

/* A whole trailer line, its line end taken off (not the empty one). */
bool trailer_line(const std::string &line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  for (size_t i = 0; i < colon; i++) {
    unsigned char c = (unsigned char)line[i];
    if (c <= ' ' || c == 0x7f) return false;
  }
  for (size_t i = colon + 1; i < line.size(); i++) {
    if (is_control((unsigned char)line[i])) return false;
  }
  return true;
}

/* A line cut off by the end of the input can still become a valid one when
 * one of these endings completes it. */
bool can_complete(const std::string &part, bool trailer) {
  static const char *const endings[] = {"", ";", "\"", "a\"", "1", ":", "a:"};
  for (const char *ending : endings) {
    std::string line = part + ending;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int64_t size;
    if (trailer ? line.empty() || trailer_line(line) : size_line(line, &size)) return true;
  }
  return false;
}

/* Takes the line at *at, which counts toward the bound from start: true
 * with the whole line, its line end taken off (*at moves past it); false
 * when the bound is passed or the input ends in the line, with *result
 * MORE while it can still become a valid line, else ERROR. */
bool take_line(const std::string &in, size_t *at, size_t start, bool trailer, std::string *line,
               int *result) {
  size_t lf = in.find('\n', *at);
  size_t end = lf == std::string::npos ? in.size() : lf + 1;
  *line = in.substr(*at, (lf == std::string::npos ? in.size() : lf) - *at);
  if (end - start > kLineMax) {
    *result = CHUNKED_ERROR;
    return false;
  }
  if (lf == std::string::npos) {
    *result = can_complete(*line, trailer) ? CHUNKED_MORE : CHUNKED_ERROR;
    return false;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  *at = end;
  return true;
}

outcome reference(const std::string &in, int64_t limit) {
  outcome o = {CHUNKED_MORE, "", 0};
  size_t at = 0;
  std::string line;
  for (;;) {
    if (!take_line(in, &at, at, false, &line, &o.result)) return o;
    int64_t size;
    if (!size_line(line, &size) || size > INT64_MAX - (int64_t)o.body.size()) {
      o.result = CHUNKED_ERROR;
      return o;
    }
    if (limit > 0 && size > limit - (int64_t)o.body.size()) {
      o.result = CHUNKED_TOO_LARGE;
      return o;
    }
    if (size == 0) break;
    if ((uint64_t)size > in.size() - at) {
      o.body += in.substr(at);
      return o;
    }
    o.body += in.substr(at, (size_t)size);
    at += (size_t)size;
    /* CR LF or LF; a lone CR at the end may still get its LF. */
    size_t eol = in.compare(at, 2, "\r\n") == 0 ? 2 : in.compare(at, 1, "\n") == 0 ? 1 : 0;
    if (eol == 0) {
      if (in.size() - at > (in[at] == '\r' ? 1u : 0u)) o.result = CHUNKED_ERROR;
      return o;
    }
    at += eol;
  }
  size_t section = at;
  do {
    if (!take_line(in, &at, section, true, &line, &o.result)) return o;
    if (!line.empty() && !trailer_line(line)) {
      o.result = CHUNKED_ERROR;
      return o;
    }
  } while (!line.empty());
  o.result = CHUNKED_DONE;
  o.used = at;
  return o;
}

/* The decoder fed pieces of at most piece bytes, each decoded in place in a
 * buffer of its own; it must write nothing past what it produced. */
outcome decode(const std::string &in, int64_t limit, size_t piece) {
  struct chunked_decoder d = {};
  d.limit = limit;
  outcome o = {CHUNKED_MORE, "", 0};
  for (size_t at = 0; at < in.size() && o.result == CHUNKED_MORE; at += piece) {
    std::string part = in.substr(at, piece), before = part;
    int consumed = -1, produced = -1;
    o.result = chunked_decode(&d, &part[0], (int)part.size(), &consumed, &produced);
    if (produced < 0 || produced > consumed || consumed > (int)part.size()) abort();
    if (o.result != CHUNKED_DONE && consumed != (int)part.size()) abort();
    if (part.compare(produced, std::string::npos, before, produced, std::string::npos) != 0)
      abort();
    o.body.append(part, 0, (size_t)produced);
    if (o.result == CHUNKED_DONE) o.used = at + (size_t)consumed;
  }
  if (d.total != (int64_t)o.body.size()) abort();
  return o;
}

void report(const char *what, const outcome &o) {
  fprintf(stderr, "%s: result %d, %zu body bytes, %zu used\n", what, o.result, o.body.size(),
          o.used);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  size_t piece = 1 + data[0] % 64;
  int64_t limit = data[1] & 1 ? data[1] >> 1 : 0;
  std::string in((const char *)data + 2, size - 2);
  outcome whole = decode(in, limit, in.size() + 1);
  outcome bytes = decode(in, limit, 1);
  outcome pieces = decode(in, limit, piece);
  outcome expected = reference(in, limit);
  if (whole == bytes && whole == pieces && whole == expected) return 0;
  report("whole", whole);
  report("byte by byte", bytes);
  report("in pieces", pieces);
  report("reference", expected);
  abort();
}
