/*
 * static_files.cpp: plain files: MIME types, entity tags, conditional
 * requests, byte ranges, and the copy of file bodies to the client.
 * Small replies leave in one write; a larger range is handed to the
 * connection with its head, which sends it as the peer takes it (sendfile
 * behind the head, which is held back to share its first segment).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

enum { REPLY_BUFFER_SIZE = 32768, COPY_CHUNK = 16384 };

struct mime_row {
  const char *extension;
  size_t extension_length;
  const char *type;
  size_t type_length;
};

#define MIME_ROW(ext, type)                                                                        \
  { ext, sizeof(ext) - 1, type, sizeof(type) - 1 }
/* Sorted by extension, in lower case, for the binary search. JavaScript is
 * text/javascript (RFC 9239): browsers run a module script only under a
 * JavaScript type, and compile a streamed WebAssembly module only as
 * application/wasm. */
static constexpr struct mime_row builtin_mime_table[] = {
    MIME_ROW(".arj", "application/x-arj-compressed"),
    MIME_ROW(".asf", "video/x-ms-asf"),
    MIME_ROW(".avi", "video/x-msvideo"),
    MIME_ROW(".avif", "image/avif"),
    MIME_ROW(".bmp", "image/bmp"),
    MIME_ROW(".css", "text/css"),
    MIME_ROW(".csv", "text/csv"),
    MIME_ROW(".doc", "application/msword"),
    MIME_ROW(".exe", "application/octet-stream"),
    MIME_ROW(".gif", "image/gif"),
    MIME_ROW(".gz", "application/x-gunzip"),
    MIME_ROW(".htm", "text/html"),
    MIME_ROW(".html", "text/html"),
    MIME_ROW(".ico", "image/x-icon"),
    MIME_ROW(".jpeg", "image/jpeg"),
    MIME_ROW(".jpg", "image/jpeg"),
    MIME_ROW(".js", "text/javascript"),
    MIME_ROW(".json", "application/json"),
    MIME_ROW(".m3u", "audio/x-mpegurl"),
    MIME_ROW(".m4a", "audio/mp4"),
    MIME_ROW(".map", "application/json"),
    MIME_ROW(".md", "text/markdown"),
    MIME_ROW(".mid", "audio/mid"),
    MIME_ROW(".mjs", "text/javascript"),
    MIME_ROW(".mp3", "audio/x-mp3"),
    MIME_ROW(".mp4", "video/mp4"),
    MIME_ROW(".mpeg", "video/mpeg"),
    MIME_ROW(".mpg", "video/mpeg"),
    MIME_ROW(".ogg", "audio/ogg"),
    MIME_ROW(".opus", "audio/ogg"),
    MIME_ROW(".otf", "font/otf"),
    MIME_ROW(".pdf", "application/pdf"),
    MIME_ROW(".png", "image/png"),
    MIME_ROW(".ra", "audio/x-pn-realaudio"),
    MIME_ROW(".ram", "audio/x-pn-realaudio"),
    MIME_ROW(".rar", "application/x-arj-compressed"),
    MIME_ROW(".rtf", "application/rtf"),
    MIME_ROW(".shtm", "text/html"),
    MIME_ROW(".shtml", "text/html"),
    MIME_ROW(".svg", "image/svg+xml"),
    MIME_ROW(".swf", "application/x-shockwave-flash"),
    MIME_ROW(".tar", "application/x-tar"),
    MIME_ROW(".tgz", "application/x-tar-gz"),
    MIME_ROW(".torrent", "application/x-bittorrent"),
    MIME_ROW(".ttf", "font/ttf"),
    MIME_ROW(".wasm", "application/wasm"),
    MIME_ROW(".wav", "audio/x-wav"),
    MIME_ROW(".webm", "video/webm"),
    MIME_ROW(".webmanifest", "application/manifest+json"),
    MIME_ROW(".webp", "image/webp"),
    MIME_ROW(".woff", "font/woff"),
    MIME_ROW(".woff2", "font/woff2"),
    MIME_ROW(".xls", "application/excel"),
    MIME_ROW(".xml", "text/xml"),
    MIME_ROW(".xslt", "application/xml"),
    MIME_ROW(".zip", "application/x-zip-compressed"),
};
#undef MIME_ROW

static constexpr size_t mime_row_count = sizeof builtin_mime_table / sizeof builtin_mime_table[0];

static constexpr int rows_in_order(const struct mime_row *rows, size_t count) {
  for (size_t i = 1; i < count; i++) {
    const char *a = rows[i - 1].extension, *b = rows[i].extension;
    while (*a != '\0' && *a == *b) a++, b++;
    if ((unsigned char)*a >= (unsigned char)*b) return 0;
  }
  return 1;
}
static_assert(rows_in_order(builtin_mime_table, mime_row_count),
              "builtin_mime_table is sorted by extension, without repeats");

const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

static int full_year(int year);
static int scan_http_date(const char *text, int64_t *when);
static int send_file_body(struct mg_connection *conn, int fd, struct cached_file *kept, char *buf,
                          int head_length, int64_t offset, int64_t length);

static const char *lookup_mime_type(const struct mg_context *ctx, const char *path,
                                    size_t *length) {
  size_t path_length = strlen(path);
  struct list_entry e;
  for (const char *p = ctx->option_values[EXTRA_MIME_TYPES];
       (p = next_list_entry(p, &e)) != nullptr;) {
    if (e.value != nullptr && e.key_length > 0 && e.key_length <= path_length &&
        strncasecmp(path + path_length - e.key_length, e.key, e.key_length) == 0) {
      *length = e.value_length;
      return e.value;
    }
  }
  /* The extension is the last name's text from its last dot on. */
  const char *extension = strrchr(path, '.');
  if (extension != nullptr && strpbrk(extension, "/\\") != nullptr) extension = nullptr;
  size_t low = 0, high = extension != nullptr ? mime_row_count : 0;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    const struct mime_row &row = builtin_mime_table[middle];
    int order = strcasecmp(extension, row.extension);
    if (order == 0) {
      *length = row.type_length;
      return row.type;
    }
    if (order < 0)
      high = middle;
    else
      low = middle + 1;
  }
  *length = 10;
  return "text/plain";
}

/* The Last-Modified text this worker wrote last. */
static thread_local struct date_text modified_cache;

/* IMF-fixdate, the one form HTTP writes: English names whatever the
 * process locale, GMT always. The cache spares gmtime_r and snprintf. */
const char *http_date(struct date_text *cache, int64_t when) {
  if (!cache->valid || cache->when != when) {
    time_t t = (time_t)when;
    struct tm tm;
    gmtime_r(&t, &tm);
    snprintf(cache->text, sizeof cache->text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
             day_names[tm.tm_wday], tm.tm_mday, month_names[tm.tm_mon], tm.tm_year + 1900,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache->when = when;
    cache->valid = 1;
  }
  return cache->text;
}

/* RFC 9110 5.6.7: a two-digit year that would lie more than 50 years ahead
 * is of the century before; otherwise the nearest such year. */
static int full_year(int year) {
  if (year >= 100) return year;
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  int this_year = tm.tm_year + 1900;
  int full = this_year - this_year % 100 + year;
  if (full > this_year + 50) return full - 100;
  if (full <= this_year - 50) return full + 100;
  return full;
}

/*
 * The three forms of an HTTP-date (RFC 9110 5.6.7), which a recipient must
 * all accept, and the looser day-month-year forms of older clients:
 *   IMF-fixdate   Sun, 06 Nov 1994 08:49:37 GMT
 *   rfc850-date   Sunday, 06-Nov-94 08:49:37 GMT
 *   asctime-date  Sun Nov  6 08:49:37 1994
 *   also          06 Nov 1994 08:49:37, 06-Nov-1994 ..., 06/Nov/1994 ...
 * The day's name and a zone after the seconds are not checked: HTTP dates
 * are GMT, so the text is read as GMT. False when the text is none of them.
 */
static int scan_http_date(const char *text, int64_t *when) {
  static const char *const patterns[] = {"%d/%3s/%d %d:%d:%d", "%d %3s %d %d:%d:%d",
                                         "%*[A-Za-z], %d %3s %d %d:%d:%d", "%d-%3s-%d %d:%d:%d",
                                         "%*[A-Za-z], %d-%3s-%d %d:%d:%d"};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, month = -1;
  char month_text[4] = "";
  int found = 0;
  for (size_t i = 0; !found && i < sizeof patterns / sizeof patterns[0]; i++)
    found = sscanf(text, patterns[i], &day, month_text, &year, &hour, &minute, &second) == 6;
  if (!found) {
    found = sscanf(text, "%*[A-Za-z] %3s %d %d:%d:%d %d", month_text, &day, &hour, &minute, &second,
                   &year) == 6;
  }
  for (int i = 0; found && i < 12; i++) {
    if (strcmp(month_text, month_names[i]) == 0) month = i;
  }
  if (month < 0) return 0;
  struct tm tm = {};
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = full_year(year) - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *when = (int64_t)timegm(&tm);
  return 1;
}

/* Text that is no date reads as day 0 of January 2000. */
int64_t parse_http_date(const char *text) {
  int64_t when;
  return scan_http_date(text, &when) ? when : 946598400;
}

/* The entity tag of a file, quotes included. */
static void format_etag(const struct file_info *info, char tag[40]) {
  /* Whole values: a tag of their low 32 bits would match two versions of a
   * file past 4 GiB, and the tag decides If-Range. */
  static const char hex[] = "0123456789abcdef";
  const uint64_t parts[2] = {(uint64_t)info->mtime, (uint64_t)info->size};
  char *w = tag;
  *w++ = '"';
  for (int i = 0; i < 2; i++) {
    int shift = 60;
    while (shift > 0 && (parts[i] >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) *w++ = hex[(parts[i] >> shift) & 15];
    *w++ = i == 0 ? '.' : '"';
  }
  *w = '\0';
}

/* If-None-Match = "*" / 1#entity-tag, compared weakly (a "W/" prefix on
 * either side is ignored). */
static int none_match_lists(const char *list, const char *tag) {
  const char *bare = tag[0] == 'W' && tag[1] == '/' ? tag + 2 : tag;
  size_t bare_length = strlen(bare);
  for (const char *p = list; *p != '\0';) {
    p += strspn(p, " \t,");
    if (*p == '*') return 1;
    if (p[0] == 'W' && p[1] == '/') p += 2;
    size_t n = strcspn(p, ",");
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
    if (n == bare_length && strncmp(p, bare, n) == 0) return 1;
    p += strcspn(p, ",");
  }
  return 0;
}

/* RFC 7232 6: If-None-Match, when present, decides alone (for GET and HEAD,
 * the methods its weak comparison is for); otherwise If-Modified-Since. */
int check_not_modified(const struct mg_connection *conn, const struct file_info *info) {
  const char *none_match = find_header(conn->request, "If-None-Match");
  if (none_match != nullptr) {
    const char *method = conn->request->request_method;
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) return 0;
    char tag[40];
    format_etag(info, tag);
    return none_match_lists(none_match, tag);
  }
  const char *since = find_header(conn->request, "If-Modified-Since");
  return since != nullptr && since[0] != '\0' && parse_http_date(since) >= info->mtime;
}

/* RFC 9110 13.1.4: a file changed after the If-Unmodified-Since date is not
 * the one the client means to read or replace: 412. The header is ignored
 * when its value is no date, and beside If-Match, which decides instead. */
int refuse_if_changed(struct mg_connection *conn, const struct file_info *info) {
  const char *since = find_header(conn->request, "If-Unmodified-Since");
  int64_t when;
  if (since == nullptr || find_header(conn->request, "If-Match") != nullptr ||
      !scan_http_date(since, &when) || info->mtime <= when)
    return 0;
  send_status_reply(conn, 412, "Precondition Failed", "%s",
                    "The file changed after the If-Unmodified-Since date");
  return 1;
}

/* What a cache needs to refresh its copy's head, and no body headers: a
 * cache that took "Content-Length: 0" from a 304 would cut its copy. */
void send_not_modified(struct mg_connection *conn, const struct file_info *info) {
  conn->request->status_code = 304;
  if (invoke_callback(conn, EVENT_HTTP_ERROR) != nullptr) return;
  char tag[40];
  format_etag(info, tag);
  struct reply_head head;
  reply_start(&head, conn, 304, "Not Modified");
  reply_header(&head, "Last-Modified: %s", http_date(&modified_cache, info->mtime));
  reply_header(&head, "Etag: %s", tag);
  reply_length(&head, REPLY_NO_BODY);
  reply_send(&head, nullptr);
}

/* If-Range: the range stands only while the file is the one the client has
 * part of: an entity tag equal to the file's (strong comparison: a weak tag
 * never matches), or a date equal to its Last-Modified. */
static int if_range_holds(const struct mg_connection *conn, const struct file_info *info) {
  const char *condition = find_header(conn->request, "If-Range");
  if (condition == nullptr) return 1;
  if (condition[0] == '"' || (condition[0] == 'W' && condition[1] == '/')) {
    char tag[40];
    format_etag(info, tag);
    return strcmp(condition, tag) == 0;
  }
  return strcmp(condition, http_date(&modified_cache, info->mtime)) == 0;
}

/*
 * Range = "bytes=" first "-" [ last ]. A first position at or past the end
 * gives 416; a last position past the end is cut to the end; a last before
 * the first ignores the header. "bytes=-N" asks for the last N bytes, and
 * "bytes=-0" for none: unsatisfiable (RFC 9110 14.1.1), although the number
 * reads as a first position of 0.
 */
struct byte_range choose_range(const char *header, int64_t size) {
  struct byte_range whole = {200, 0, size};
  long long first, last;
  int n = header ? sscanf(header, "bytes=%lld-%lld", &first, &last) : 0;
  if (n < 1) return whole;
  if (first < 0 || header[6 + strspn(header + 6, " \t")] == '-') {
    int64_t start = size + first > 0 ? size + first : 0;
    if (size - start == 0) return {416, 0, 0};
    return {206, start, size - start};
  }
  if (first >= size) return {416, 0, 0};
  if (n == 2 && last < first) return whole;
  int64_t end = n == 2 && last < size ? last : size - 1;
  return {206, first, end - first + 1};
}

/* A range that fits beside the head in buf goes with it in one write
 * (counted in bytes_sent); a longer one is handed over to the connection
 * whole, the descriptor with it. Gives 1 when the descriptor went. */
static int send_file_body(struct mg_connection *conn, int fd, struct cached_file *kept, char *buf,
                          int head_length, int64_t offset, int64_t length) {
  if (length > REPLY_BUFFER_SIZE - head_length) {
    reply_file(conn, buf, head_length, fd, kept, offset, length);
    return 1;
  }
  int64_t kept_size = 0;
  const char *bytes = file_cache_bytes(kept, &kept_size);
  int in_memory = bytes != nullptr && offset + length <= kept_size;
  ssize_t got = 0;
  if (in_memory) {
    memcpy(buf + head_length, bytes + offset, (size_t)length);
    got = (ssize_t)length;
  }
  while (!in_memory && length > 0 &&
         (got = pread(fd, buf + head_length, (size_t)length, (off_t)offset)) < 0 &&
         errno == EINTR) {
  }
  if (got < 0) got = 0;
  int64_t written = raw_write_last(conn, buf, head_length + got);
  if (written > head_length) conn->bytes_sent += written - head_length;
  return 0;
}

void serve_static_file(struct mg_connection *conn, const char *path, const struct file_info *info) {
  if (info->is_directory) { /* an index entry naming a directory: nothing to send */
    send_status_reply(conn, 404, "Not Found", "File not found");
    return;
  }
  struct cached_file *kept;
  int fd = file_cache_open(conn->context, path, info, &kept);
  if (fd < 0) {
    send_system_error(conn, 500, "Internal Server Error", "open", path);
    return;
  }
  /* If-Range: a range of some other version of the file would be spliced
   * onto the client's part of the old one. */
  const char *range_header =
      if_range_holds(conn, info) ? find_header(conn->request, "Range") : nullptr;
  struct byte_range range = choose_range(range_header, info->size);
  struct reply_head head;
  if (range.status == 416) {
    reply_start(&head, conn, 416, "Requested range not satisfiable");
    reply_header(&head, "Content-Range: bytes */%lld", (long long)info->size);
    reply_length(&head, 0);
    reply_send(&head, nullptr);
    file_cache_close(conn->context, kept, fd);
    return;
  }
  size_t mime_length;
  const char *mime = lookup_mime_type(conn->context, path, &mime_length);
  char tag[40];
  format_etag(info, tag);
  reply_start(&head, conn, range.status, range.status == 206 ? "Partial Content" : "OK");
  const char *modified = http_date(&modified_cache, info->mtime);
  reply_field(&head, "Last-Modified", modified, strlen(modified));
  reply_field(&head, "Etag", tag, strlen(tag));
  reply_field(&head, "Content-Type", mime, mime_length);
  reply_length(&head, range.length);
  reply_field(&head, "Accept-Ranges", "bytes", 5);
  if (range.status == 206) {
    reply_header(&head, "Content-Range: bytes %lld-%lld/%lld", (long long)range.offset,
                 (long long)(range.offset + range.length - 1), (long long)info->size);
  }
  int64_t body_length = reply_end(&head);
  char buf[REPLY_BUFFER_SIZE];
  memcpy(buf, head.text, (size_t)head.length);
  if (send_file_body(conn, fd, kept, buf, head.length, range.offset, body_length)) return;
  /* A file that shrank after its size was taken (or one whose size is only
   * nominal) leaves the body shorter than announced: only the end of the
   * connection can tell the client so. */
  if (conn->bytes_sent < body_length) conn->must_close = 1;
  file_cache_close(conn->context, kept, fd);
}

void copy_file_body(struct mg_connection *conn, struct mg_connection *source, int64_t len) {
  char chunk[COPY_CHUNK];
  while (len > 0) {
    size_t want = len < COPY_CHUNK ? (size_t)len : (size_t)COPY_CHUNK;
    /* One read, not fread: a pipe (CGI, #exec) hands over what it has at
     * once instead of waiting for a full chunk. */
    int got = raw_read(source, chunk, (int)want);
    if (got <= 0) return;
    if (raw_write(conn, chunk, (int64_t)got) < (int64_t)got) return;
    conn->bytes_sent += (int64_t)got;
    len -= (int64_t)got;
  }
}
