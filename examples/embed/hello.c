/*
 * hello.c: the engine embedded in a C program. It answers /hello from its
 * callback and leaves every other request to the engine, which serves the
 * files of FOLDER. Runs until SIGINT or SIGTERM.
 *
 *   cc hello.c $(pkg-config --cflags --libs net_client) -o hello
 *   ./hello FOLDER [PORTS]        PORTS defaults to 127.0.0.1:8080
 */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <engine.h>

/* Runs on the engine's threads, possibly several at once. */
static void *on_event(enum mg_event event, struct mg_connection *conn,
                      struct mg_request_info *info) {
  if (event == EVENT_LOG) {
    fprintf(stderr, "hello: %s\n", info->log_message);
    return "logged";
  }
  if (event != EVENT_NEW_REQUEST || strcmp(info->uri, "/hello") != 0) return NULL;
  mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 6\r\nConnection: close\r\n\r\nhello\n");
  return "answered"; /* non-null: the engine sends nothing more */
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FOLDER [PORTS]\n", argv[0]);
    return 2;
  }
  const char *options[] = {"document_root", argv[1], "listening_ports",
                           argc > 2 ? argv[2] : "127.0.0.1:8080", NULL};
  /* Blocked before mg_start, so that the engine's threads never take them. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  struct mg_context *ctx = mg_start(on_event, NULL, options);
  if (ctx == NULL) return 1;
  /* A port given as 0 is chosen by the system. */
  printf("hello: listening on %s (port %d)\n", mg_get_option(ctx, "listening_ports"),
         mg_get_dynamic_client_port(ctx));
  fflush(stdout);
  int sig;
  sigwait(&stop, &sig);
  mg_stop(ctx);
  return 0;
}
