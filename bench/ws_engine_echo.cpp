/* ws_engine_echo: the engine alone as a WebSocket echo, for
 * bench/websocket_bench.sh, so that the engine's share of the service's
 * figures shows: every upgrade is accepted and each message is sent back
 * as it came from the callback, on the engine's WebSocket thread, with no
 * Lua in between.
 *
 *   ws_engine_echo PORTFILE [WORKERS]
 *
 * Listens on a loopback port chosen by the system with WORKERS engine
 * workers (default 2, as the Lua service), writes that port to PORTFILE and
 * serves until SIGTERM or SIGINT.
 */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine.h"

namespace {

void *on_event(mg_event event, mg_connection *conn, mg_request_info *) {
  switch (event) {
    case EVENT_NEW_REQUEST:
      if (!mg_is_websocket_request(conn)) return nullptr;
      mg_websocket_accept(conn, nullptr);
      return (void *)"answered";
    case EVENT_WEBSOCKET_MESSAGE: {
      const struct mg_websocket_message *m = mg_websocket_message(conn);
      if (m != nullptr) mg_websocket_send(conn, m->opcode, m->data, m->length);
      return (void *)"handled";
    }
    case EVENT_WEBSOCKET_CLOSE:
      mg_websocket_release(conn);
      return (void *)"handled";
    case EVENT_LOG:
      return (void *)"consumed";
    default:
      return nullptr;
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: ws_engine_echo PORTFILE [WORKERS]\n");
    return 2;
  }
  /* Blocked before the engine's threads start, which inherit the mask: the
   * stop signal comes to sigwait alone. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string workers = argc > 2 ? argv[2] : "2";
  const char *options[] = {"listening_ports", "127.0.0.1:0", "num_threads", workers.c_str(),
                           nullptr};
  mg_context *ctx = mg_start(on_event, nullptr, options);
  if (ctx == nullptr) {
    fprintf(stderr, "ws_engine_echo: the engine did not start\n");
    return 1;
  }
  FILE *f = fopen(argv[1], "w");
  if (f == nullptr) return 1;
  fprintf(f, "%d\n", mg_get_dynamic_client_port(ctx));
  fclose(f);
  int signal = 0;
  sigwait(&stop, &signal);
  mg_stop(ctx);
  return 0;
}
