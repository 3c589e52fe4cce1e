/*
 * Server-side includes: pages named by ssi_extensions are sent with their
 * "<!--#include ...-->" and "<!--#exec ...-->" directives replaced by a file
 * or a command's output. Included SSI pages are expanded in turn, ten levels
 * deep at most. Problems are logged and the page goes on without the
 * directive's output.
 */
#include "internal.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { SSI_BUFFER_SIZE = 512, SSI_MAX_LEVEL = 10, SSI_MAX_TAG = 510 };

static void expand_ssi_stream(struct mg_connection *conn, const char *path, FILE *fp, int level);
static void ssi_include(struct mg_connection *conn, const char *page, const char *args, int level);
static void ssi_exec(struct mg_connection *conn, const char *args);
static void copy_descriptor(struct mg_connection *conn, int fd);

/* Sends all that fd (an included file, a command's output) holds. */
static void copy_descriptor(struct mg_connection *conn, int fd) {
  struct mg_connection source = {};
  attach_pipe(&source, fd);
  copy_file_body(conn, &source, INT64_MAX);
}

/* A name relative to the including page that stays in its folder's tree:
 * not absolute, no ".." segment. */
static int is_relative_below(const char *name) {
  if (name[0] == '/' || name[0] == '\\') return 0;
  for (const char *p = name; *p != '\0'; p += strcspn(p, "/\\"), p += *p != '\0') {
    if (p[0] == '.' && p[1] == '.' && (p[2] == '\0' || p[2] == '/' || p[2] == '\\')) return 0;
  }
  return 1;
}

/*
 * include = ( " virtual=" | " file=" | " " ) <"> name <"> any. A virtual
 * name is a URI, mapped like a request's; the other two name a file
 * relative to the including page, below its folder. Whatever the engine
 * refuses to serve (outside the root and its aliases, a passwords file, an
 * upload's temporary file) is never included either: anyone who may PUT a
 * page could otherwise read it through one.
 */
static void ssi_include(struct mg_connection *conn, const char *page, const char *args, int level) {
  char name[512], path[PATH_SIZE];
  int inside;
  if (sscanf(args, " virtual=\"%511[^\"]\"", name) == 1) {
    inside = map_virtual_path(conn, name, path);
  } else if (sscanf(args, " file=\"%511[^\"]\"", name) == 1 ||
             sscanf(args, " \"%511[^\"]\"", name) == 1) {
    /* Relative to the including page: its path up to the last separator. */
    int n = (int)strlen(page);
    while (n > 0 && page[n - 1] != '/' && page[n - 1] != '\\') n--;
    inside = is_relative_below(name) &&
             snprintf(path, sizeof path, "%.*s%s", n, page, name) < (int)sizeof path;
  } else {
    log_engine_error(conn, "Bad SSI #include: [%s]", args);
    return;
  }
  if (!inside || strstr(path, ".htpasswd") != nullptr || is_put_temp_name(path)) {
    log_engine_error(conn, "Refusing SSI #include: [%s]", args);
    return;
  }

  FILE *fp = fs_open(path, "rb");
  if (fp == nullptr) {
    log_engine_error(conn, "Cannot open SSI #include: [%s]: fopen(%s): %s", args, path,
                     strerror(errno));
    return;
  }
  if (suffix_list_match(path, conn->context->option_values[SSI_EXTENSIONS])) {
    if (level + 1 > SSI_MAX_LEVEL)
      log_engine_error(conn, "SSI #include level is too deep (%s)", path);
    else
      expand_ssi_stream(conn, path, fp, level + 1);
  } else {
    copy_descriptor(conn, fileno(fp));
  }
  fclose(fp);
}

/* exec = " " <"> command <"> any; the command runs through the system shell,
 * which is the job of this directive. */
static void ssi_exec(struct mg_connection *conn, const char *args) {
  char cmd[512];
  if (sscanf(args, " \"%511[^\"]\"", cmd) != 1) {
    log_engine_error(conn, "Bad SSI #exec: [%s]", args);
    return;
  }
  FILE *fp = popen(cmd, "r");
  if (fp == nullptr) {
    log_engine_error(conn, "Cannot SSI #exec: [%s]: %s", cmd, strerror(errno));
    return;
  }
  copy_descriptor(conn, fileno(fp));
  pclose(fp);
}

/* Copies the page byte by byte, collecting each tag that starts with "<" in
 * buf; a tag that starts with "<!--#" is a directive and is replaced. */
static void expand_ssi_stream(struct mg_connection *conn, const char *path, FILE *fp, int level) {
  char buf[SSI_BUFFER_SIZE];
  int len = 0, in_tag = 0, ch;
  while ((ch = getc(fp)) != EOF) {
    if (in_tag && ch == '>') {
      buf[len++] = (char)ch;
      buf[len] = '\0';
      in_tag = 0;
      if (len >= 6 && strncmp(buf, "<!--#", 5) == 0) {
        if (strncmp(buf + 5, "include", 7) == 0)
          ssi_include(conn, path, buf + 12, level);
        else if (strncmp(buf + 5, "exec", 4) == 0)
          ssi_exec(conn, buf + 9);
        else
          log_engine_error(conn, "%s: unknown SSI command: \"%s\"", path, buf);
      } else {
        mg_write(conn, buf, (size_t)len);
      }
      len = 0;
    } else if (in_tag) {
      if (len == 5 && strncmp(buf, "<!--#", 5) != 0) {
        in_tag = 0; /* not a directive: the bytes go out as ordinary text */
      } else if (len == SSI_MAX_TAG) {
        log_engine_error(conn, "%s: SSI tag is too large", path);
        len = 0;
      }
      buf[len++] = (char)ch;
    } else if (ch == '<') {
      if (len > 0) mg_write(conn, buf, (size_t)len);
      buf[0] = '<';
      len = 1;
      in_tag = 1;
    } else {
      buf[len++] = (char)ch;
      if (len == SSI_BUFFER_SIZE) {
        mg_write(conn, buf, (size_t)len);
        len = 0;
      }
    }
  }
  if (len > 0) mg_write(conn, buf, (size_t)len);
}

void serve_ssi_page(struct mg_connection *conn, const char *path) {
  FILE *fp = fs_open(path, "rb");
  if (fp == nullptr) {
    send_system_error(conn, 500, "Internal Server Error", "fopen", path);
    return;
  }
  struct reply_head head;
  struct page_body page;
  reply_start(&head, conn, 200, "OK");
  reply_header(&head, "%s", "Content-Type: text/html");
  begin_page(&head, &page);
  /* HEAD gets the head alone: expanding would run the page's commands. */
  if (!is_head_request(conn)) expand_ssi_stream(conn, path, fp, 0);
  end_page(conn, &page);
  fclose(fp);
}
