/*
 * Directory listing: an HTML page with one row per entry (link, date, size),
 * sorted by the key and direction that the query string selects. Every text
 * taken from the request or the file system is escaped for HTML, so a file
 * name cannot inject markup into the page.
 */
#include "internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

struct dir_entry {
  struct mg_connection *conn; /* the sort reads the query string through it */
  char *name;                 /* allocated copy, freed after its row is written */
  struct file_info info;      /* all zero when the entry cannot be stat'ed */
};

} /* namespace */

static int order_dir_entries(const void *pa, const void *pb);
static void emit_dir_row(struct mg_connection *conn, const dir_entry *de);
static void percent_encode_name(const char *name, char out[PATH_SIZE]);
static const char *html_escape(const char *text, char *out, size_t size);

/* "&", "<", ">", '"' and "'" become entities; a text whose escape does not fit
 * is cut at a character boundary of the escaped form. */
static const char *html_escape(const char *text, char *out, size_t size) {
  size_t n = 0;
  for (const char *p = text; *p != '\0'; p++) {
    const char *rep;
    char one[2] = {*p, '\0'};
    switch (*p) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&quot;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      default:
        rep = one;
        break;
    }
    size_t len = strlen(rep);
    if (n + len >= size) break;
    memcpy(out + n, rep, len);
    n += len;
  }
  out[n] = '\0';
  return out;
}

/* Letters, digits and "._-$,;~()" stay; every other byte becomes "%xx". A
 * byte whose escape no longer fits is skipped. */
static void percent_encode_name(const char *name, char out[PATH_SIZE]) {
  static const char safe[] = "._-$,;~()";
  static const char hex[] = "0123456789abcdef";
  size_t n = 0;
  for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
    if (n >= PATH_SIZE - 1) break;
    int alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
    if (alnum || strchr(safe, *p) != nullptr) {
      out[n++] = (char)*p;
    } else if (n + 3 < PATH_SIZE) {
      out[n++] = '%';
      out[n++] = hex[*p >> 4];
      out[n++] = hex[*p & 15];
    }
  }
  out[n] = '\0';
}

static int order_dir_entries(const void *pa, const void *pb) {
  const dir_entry *a = (const dir_entry *)pa, *b = (const dir_entry *)pb;
  const char *query = a->conn->request->query_string;
  if (query == nullptr) query = "na";
  if (a->info.is_directory && !b->info.is_directory) return -1;
  if (!a->info.is_directory && b->info.is_directory) return 1;
  int cmp = 0;
  switch (query[0]) {
    case 'n': {
      int c = strcmp(a->name, b->name); /* strcmp compares as unsigned bytes */
      cmp = c < 0 ? -1 : c > 0;
      break;
    }
    case 's':
      cmp = a->info.size < b->info.size ? -1 : a->info.size > b->info.size;
      break;
    case 'd':
      cmp = a->info.mtime < b->info.mtime ? -1 : a->info.mtime > b->info.mtime;
      break;
  }
  return query[0] != '\0' && query[1] == 'd' ? -cmp : cmp;
}

static void emit_dir_row(struct mg_connection *conn, const dir_entry *de) {
  char size[64];
  double bytes = (double)de->info.size;
  if (de->info.is_directory)
    snprintf(size, sizeof(size), "%s", "[DIRECTORY]");
  else if (de->info.size < 1024)
    snprintf(size, sizeof(size), "%lu", (unsigned long)de->info.size);
  else if (de->info.size < 1048576)
    snprintf(size, sizeof(size), "%.1fk", bytes / 1024.0);
  else if (de->info.size < 1073741824)
    snprintf(size, sizeof(size), "%.1fM", bytes / 1048576.0);
  else
    snprintf(size, sizeof(size), "%.1fG", bytes / 1073741824.0);

  char date[64];
  time_t mtime = (time_t)de->info.mtime;
  struct tm tm;
  localtime_r(&mtime, &tm);
  strftime(date, sizeof(date), "%d-%b-%Y %H:%M", &tm);

  char href[PATH_SIZE], uri[512], name[512];
  percent_encode_name(de->name, href);
  const char *slash = de->info.is_directory ? "/" : "";
  conn->bytes_sent += mg_printf(conn,
                                "<tr><td><a href=\"%s%s%s\">%s%s</a></td><td>&nbsp;%s</td>"
                                "<td>&nbsp;&nbsp;%s</td></tr>\n",
                                html_escape(conn->request->uri, uri, sizeof(uri)), href, slash,
                                html_escape(de->name, name, sizeof(name)), slash, date, size);
}

void list_directory(struct mg_connection *conn, const char *dir) {
  struct dir_enum *d = fs_opendir(dir);
  if (d == nullptr) {
    send_system_error(conn, 500, "Cannot open directory", "opendir", dir);
    return;
  }
  struct reply_head head;
  struct page_body page;
  reply_start(&head, conn, 200, "OK");
  reply_header(&head, "%s", "Content-Type: text/html; charset=utf-8");
  begin_page(&head, &page);
  if (is_head_request(conn)) { /* the head alone, and no directory read for nothing */
    fs_closedir(d);
    return;
  }

  const char *query = conn->request->query_string;
  char letter = query != nullptr && query[0] != '\0' && query[1] == 'd' ? 'a' : 'd';

  dir_entry *entries = nullptr;
  size_t count = 0, capacity = 128;
  int out_of_memory = 0;
  const char *name;
  while ((name = fs_readdir(d)) != nullptr) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, ".htpasswd") == 0 ||
        is_put_temp_name(name))
      continue;
    if (entries == nullptr || count == capacity) {
      capacity *= 2;
      dir_entry *grown = (dir_entry *)realloc(entries, capacity * sizeof(*entries));
      if (grown == nullptr) {
        out_of_memory = 1;
        break;
      }
      entries = grown;
    }
    dir_entry *de = &entries[count];
    char path[PATH_SIZE];
    format_text(conn, path, sizeof(path), "%s/%s", dir, name);
    de->conn = conn;
    memset(&de->info, 0, sizeof(de->info));
    if (fs_stat(path, &de->info) != 0) memset(&de->info, 0, sizeof(de->info));
    de->name = strdup(name);
    if (de->name == nullptr) {
      out_of_memory = 1;
      break;
    }
    count++;
  }
  fs_closedir(d);

  if (out_of_memory) {
    send_status_reply(conn, 500, "Cannot open directory", "%s", "Error: cannot allocate memory");
  } else {
    char uri[512];
    html_escape(conn->request->uri, uri, sizeof(uri));
    conn->bytes_sent +=
        mg_printf(conn,
                  "<html><head><title>Index of %s</title>"
                  "<style>th {text-align: left;}</style></head>"
                  "<body><h1>Index of %s</h1><pre><table cellpadding=\"0\">"
                  "<tr><th><a href=\"?n%c\">Name</a></th><th><a href=\"?d%c\">Modified</a></th>"
                  "<th><a href=\"?s%c\">Size</a></th></tr>"
                  "<tr><td colspan=\"3\"><hr></td></tr>",
                  uri, uri, letter, letter, letter);
    conn->bytes_sent += mg_printf(conn,
                                  "<tr><td><a href=\"%s%s\">%s</a></td><td>&nbsp;%s</td>"
                                  "<td>&nbsp;&nbsp;%s</td></tr>\n",
                                  uri, "..", "Parent directory", "-", "-");
    if (count > 1) qsort(entries, count, sizeof(*entries), order_dir_entries);
    for (size_t i = 0; i < count; i++) emit_dir_row(conn, &entries[i]);
    conn->bytes_sent += mg_printf(conn, "%s", "</table></body></html>");
  }
  end_page(conn, &page);
  for (size_t i = 0; i < count; i++) free(entries[i].name);
  free(entries);
}
