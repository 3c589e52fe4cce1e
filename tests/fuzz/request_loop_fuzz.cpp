/*
 * request_loop_fuzz.cpp: whole connections through the request loop: heads,
 * bodies and pipelined requests against a small document root (files, a
 * folder guarded by a passwords file, a server-side include page), with a
 * callback that answers /cb/ requests through mg_read, mg_get_var,
 * mg_get_cookie and mg_printf. The first input byte sets the read size, so
 * heads and bodies arrive in pieces and the input ends anywhere. The
 * connection goes through the connection layer's own steps: its head, its
 * body collected (in memory, or in a file beyond the small body buffer
 * set here), the request served, its reply sent, and the next head.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_engine.h"

static mg_context *context;
static std::string root;

static void write_file(const std::string &name, const char *text) {
  FILE *f = fopen((root + "/" + name).c_str(), "w");
  if (f == nullptr) abort();
  fputs(text, f);
  fclose(f);
}

static void remove_root(void) {
  std::string command = "rm -rf '" + root + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
}

static void *answer(enum mg_event event, struct mg_connection *conn, struct mg_request_info *ri) {
  if (event == EVENT_LOG) return nullptr; /* to the error log file */
  if (event != EVENT_NEW_REQUEST || strncmp(ri->uri, "/cb/", 4) != 0) return nullptr;
  char body[1024];
  int n = mg_read(conn, body, sizeof body);
  if (n < 0 || n > (int)sizeof body) abort();
  char value[64];
  const char *names[] = {"a", "b", "id", ""};
  for (const char *name : names) {
    if (ri->query_string != nullptr)
      mg_get_var(ri->query_string, strlen(ri->query_string), name, value, sizeof value);
    mg_get_var(body, (size_t)n, name, value, sizeof value);
    mg_get_cookie(conn, name, value, sizeof value);
  }
  mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", n);
  mg_write(conn, body, (size_t)n);
  return (void *)1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/net_client_fuzz_root.XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  root = dir;
  atexit(remove_root);
  mkdir((root + "/sub").c_str(), 0755);
  mkdir((root + "/dir").c_str(), 0755);
  write_file("index.html", "<html>index</html>\n");
  write_file("a.txt", "0123456789abcdefghijklmnopqrstuvwxyz\n");
  write_file("page.shtml",
             "<!--#include virtual=\"a.txt\" -->\n<!--#include \"a.txt\" -->\n<!--#echo x -->\n");
  write_file("dir/b.txt", "b\n");
  write_file("sub/c.txt", "c\n");
  /* alice, realm localdomain.local, password secret */
  char ha1[33];
  mg_md5(ha1, "alice", ":", "localdomain.local", ":", "secret", (char *)nullptr);
  write_file("sub/.htpasswd", ("alice:localdomain.local:" + std::string(ha1) + "\n").c_str());
  const char *options[] = {"document_root",
                           root.c_str(),
                           "enable_keep_alive",
                           "yes",
                           "max_request_size",
                           "2048",
                           "cgi_extensions",
                           ".cgi",
                           "access_log_file",
                           "/dev/null",
                           "error_log_file",
                           "/dev/null",
                           "extra_mime_types",
                           ".txt=text/x-fuzz,.x=",
                           "body_buffer_size",
                           "64",
                           nullptr};
  context = fuzz_new_context(options, answer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  size_t chunk = 1 + data[0] % 128;
  mg_connection *conn = fuzz_new_connection(context, 0, data + 1, size - 1, chunk);
  context->connection_count.fetch_add(1);
  if (!adopt_connection(context, conn)) abort();
  /* Each step is the turn an event would give; the input never makes a
   * read wait (it has bytes, or it has ended), so the steps end the
   * connection. */
  while (step_connection(conn, nullptr) != STEP_GONE) {
  }
  return 0;
}
