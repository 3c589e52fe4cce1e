/*
 * http_date_fuzz.cpp: HTTP dates (If-Modified-Since, If-Unmodified-Since)
 * and byte ranges. First input byte: below 96, the rest is a date text, and
 * a 412 must agree with the date the parser reads; below 192, four bytes of
 * a time that the Last-Modified formatter writes, and the RFC 850 and
 * asctime forms of the same time, which the parser must read back;
 * otherwise a Range header value for a file size given by the next eight
 * bytes, whose answer must stay inside the file.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
    int64_t when = parse_http_date(text.c_str());
    char modified[] = "If-Modified-Since", unmodified[] = "If-Unmodified-Since";
    conn->request->header_count = 2;
    conn->request->headers[0].name = modified;
    conn->request->headers[0].value = &text[0];
    conn->request->headers[1].name = unmodified;
    conn->request->headers[1].value = &text[0];
    file_info info = {};
    info.size = 10;
    info.mtime = 946684800; /* changed on 2000-01-01 */
    check_not_modified(conn, &info);
    if (refuse_if_changed(conn, &info) && when >= info.mtime) {
      fprintf(stderr, "[%s] reads as %lld but refuses a file of %lld\n", text.c_str(),
              (long long)when, (long long)info.mtime);
      abort();
    }
  } else if (data[0] < 192) {
    if (size < 5) {
      fuzz_free_connection(conn);
      return 0;
    }
    uint32_t t =
        (uint32_t)data[1] << 24 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 8 | data[4];
    t &= 0x7fffffff;
    struct date_text cache = {};
    static const char *const days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
    time_t when = (time_t)t, now = time(nullptr);
    struct tm tm, today;
    gmtime_r(&when, &tm);
    gmtime_r(&now, &today);
    char rfc850[64], asctime_form[64];
    snprintf(rfc850, sizeof rfc850, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", days[tm.tm_wday],
             tm.tm_mday, month_names[tm.tm_mon], tm.tm_year % 100, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    snprintf(asctime_form, sizeof asctime_form, "%.3s %s %2d %02d:%02d:%02d %d", days[tm.tm_wday],
             month_names[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_year + 1900);
    /* A two-digit year names its century only within 50 years of now. */
    int near = tm.tm_year > today.tm_year - 49 && tm.tm_year < today.tm_year + 49;
    for (const char *date : {http_date(&cache, t), (const char *)asctime_form,
                             near ? (const char *)rfc850 : nullptr}) {
      if (date != nullptr && parse_http_date(date) != (int64_t)t) {
        fprintf(stderr, "%u written as [%s] reads back as %lld\n", t, date,
                (long long)parse_http_date(date));
        abort();
      }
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
