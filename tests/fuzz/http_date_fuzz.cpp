/*
 * http_date_fuzz.cpp: HTTP dates (If-Modified-Since) and byte ranges. First
 * input byte: below 96, the rest is a date text; below 192, four bytes of a
 * time that the Last-Modified formatter writes and the parser must read
 * back; otherwise a Range header value for a file size given by the next
 * eight bytes, whose answer must stay inside the file.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_engine.h"

static mg_context *context;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  /* HTTP dates are GMT whatever the zone: a written date reads back
   * exactly even west of UTC. */
  setenv("TZ", "America/New_York", 1);
  tzset();
  context = fuzz_new_context(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1024) return 0;
  mg_connection *conn = fuzz_new_connection(context, 0, nullptr, 0, 1);
  std::string text((const char *)data + 1, size - 1);
  text = text.c_str();
  if (data[0] < 96) {
    parse_http_date(text.c_str());
    char name[] = "If-Modified-Since";
    conn->request.header_count = 1;
    conn->request.headers[0].name = name;
    conn->request.headers[0].value = &text[0];
    file_info info = {0, 10, 946684800}; /* changed on 2000-01-01 */
    check_not_modified(conn, &info);
  } else if (data[0] < 192) {
    if (size < 5) {
      fuzz_free_connection(conn);
      return 0;
    }
    uint32_t t =
        (uint32_t)data[1] << 24 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 8 | data[4];
    t &= 0x7fffffff;
    struct date_text cache = {};
    const char *date = http_date(&cache, t);
    if (parse_http_date(date) != (int64_t)t) {
      fprintf(stderr, "%u written as [%s] reads back as %lld\n", t, date,
              (long long)parse_http_date(date));
      abort();
    }
  } else {
    if (size < 9) {
      fuzz_free_connection(conn);
      return 0;
    }
    int64_t file_size = 0;
    for (int i = 1; i <= 8; i++) file_size = file_size << 8 | data[i];
    file_size &= 0x7fffffffffffLL; /* files up to 128 TiB */
    std::string range((const char *)data + 9, size - 9);
    range = range.c_str();
    byte_range r = choose_range(range.c_str(), file_size);
    bool inside = r.offset >= 0 && r.length >= 0 && r.offset + r.length <= file_size;
    if ((r.status != 200 && r.status != 206 && r.status != 416) || !inside ||
        (r.status == 206 && r.length == 0) ||
        (r.status == 200 && (r.offset != 0 || r.length != file_size))) {
      fprintf(stderr, "Range [%s] of %lld bytes gives %d %lld+%lld\n", range.c_str(),
              (long long)file_size, r.status, (long long)r.offset, (long long)r.length);
      abort();
    }
  }
  fuzz_free_connection(conn);
  return 0;
}
