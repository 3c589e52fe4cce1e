/*
 * zoserve: serves a folder with the engine, standalone.
 *   zoserve [-NAME VALUE]...   NAME: an option's short or long name
 *   zoserve -h                 prints the options and their defaults
 *   zoserve --passwd FILE DOMAIN USER [PASSWORD]
 *                              adds or changes USER of DOMAIN in a passwords
 *                              file; an empty PASSWORD removes the user.
 *                              Without PASSWORD it is read from standard
 *                              input, so that it stays out of the process list.
 * Prints one line per listening socket, then serves until SIGINT or SIGTERM.
 * SIGHUP, which log rotation sends, does not stop it: the engine's log
 * files follow their paths by themselves.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine.h"

static bool error_log_given = false;

/* Engine messages that no error_log_file receives go to standard error. */
static void *on_event(enum mg_event event, struct mg_connection *, struct mg_request_info *info) {
  if (event != EVENT_LOG || error_log_given) return nullptr;
  fprintf(stderr, "zoserve: %s\n", info->log_message);
  return (void *)"handled";
}

/* A context that listens nowhere carries the domain for the file editor. */
static int edit_passwords_file(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: zoserve --passwd FILE DOMAIN USER [PASSWORD]\n");
    return 2;
  }
  std::string password;
  if (argc == 6) {
    password = argv[5];
  } else {
    if (isatty(0)) fprintf(stderr, "Password for %s: ", argv[4]);
    char line[1024];
    if (fgets(line, sizeof line, stdin) != nullptr) password = line;
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
      password.pop_back();
  }
  const char *options[] = {"listening_ports",       "",      "num_threads", "0",
                           "authentication_domain", argv[3], nullptr};
  struct mg_context *ctx = mg_start(on_event, nullptr, options);
  if (ctx == nullptr) {
    fprintf(stderr, "zoserve: the engine did not start\n");
    return 2;
  }
  int ok = mg_modify_passwords_file(ctx, argv[2], argv[4], password.c_str());
  mg_stop(ctx);
  return ok ? 0 : 1;
}

static void print_options() {
  const char **names = mg_get_valid_option_names();
  printf("usage: zoserve [-NAME VALUE]...\n");
  for (int i = 0; names[i] != nullptr; i += 3) {
    printf("  -%s, -%-28s %s\n", names[i], names[i + 1], names[i + 2] ? names[i + 2] : "(none)");
  }
}

/* One line per entry of the ports text, in its order. */
static void print_listeners(const struct mg_context *ctx) {
  std::string ports = mg_get_option(ctx, "listening_ports");
  size_t start = 0;
  while (start <= ports.size()) {
    size_t end = ports.find(',', start);
    if (end == std::string::npos) end = ports.size();
    std::string entry = ports.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    unsigned a, b, c, d;
    int port = 0, used = 0;
    std::string address = "0.0.0.0";
    if (sscanf(entry.c_str(), "%u.%u.%u.%u:%d%n", &a, &b, &c, &d, &port, &used) == 5) {
      address = std::to_string(a & 255) + "." + std::to_string(b & 255) + "." +
                std::to_string(c & 255) + "." + std::to_string(d & 255);
    } else {
      sscanf(entry.c_str(), "%d%n", &port, &used);
    }
    port &= 0xffff;
    if (port == 0) port = mg_get_dynamic_client_port(ctx);
    char kind = (size_t)used < entry.size() ? entry[used] : '\0';
    printf("zoserve: listening on %s://%s:%d/%s\n", kind == 's' ? "https" : "http", address.c_str(),
           port, kind == 'p' ? " (proxy)" : "");
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "--passwd") == 0) return edit_passwords_file(argc, argv);
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    print_options();
    return 0;
  }
  /* The engine holds a descriptor per connection (max_connections is
   * lowered to what the limit allows): the soft limit goes up to the hard one. */
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<const char *> options;
  for (int i = 1; i < argc; i += 2) {
    if (argv[i][0] != '-' || i + 1 >= argc) {
      fprintf(stderr, "zoserve: expected -NAME VALUE pairs, got \"%s\" (try zoserve -h)\n",
              argv[i]);
      return 2;
    }
    const char *name = argv[i] + 1;
    if (strcmp(name, "e") == 0 || strcmp(name, "error_log_file") == 0) error_log_given = true;
    options.push_back(name);
    options.push_back(argv[i + 1]);
  }
  options.push_back(nullptr);

  /* The signals are taken by sigwait below, never by a handler. */
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  struct mg_context *ctx = mg_start(on_event, nullptr, options.data());
  if (ctx == nullptr) {
    fprintf(stderr, "zoserve: the engine did not start\n");
    return 2;
  }
  print_listeners(ctx);
  int signal_number = 0;
  do {
    sigwait(&stop_signals, &signal_number);
  } while (signal_number == SIGHUP);
  mg_stop(ctx);
  return 0;
}
