/*
 * CGI/1.1: builds a program's environment, starts it with fork and exec (no
 * shell) in its own directory with pipes for its standard input and output,
 * feeds it a POST body, turns its header block into the response head and
 * copies the rest of its output. Whatever ends a request, the program is
 * killed if it still runs and is always reaped.
 */
#include "internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum { CGI_ENV_SIZE = 4096, CGI_ENV_MAX_VARS = 64 };

struct cgi_env_block {
  struct mg_connection *conn;        /* for the formatter's log lines */
  char buffer[CGI_ENV_SIZE];         /* NAME=VALUE texts, each zero-terminated */
  int length;                        /* bytes of buffer in use */
  char *variables[CGI_ENV_MAX_VARS]; /* into buffer, ended by a null pointer */
  int count;
};

/* What a started program holds; cgi_cleanup releases all of it. */
struct cgi_process {
  pid_t pid;  /* -1 until started */
  int fds[4]; /* input read, input write, output read, output write; -1 when closed */
};

} /* namespace */

static char *add_cgi_var(cgi_env_block *blk, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void add_header_var(cgi_env_block *blk, const struct mg_request_info *ri, int i);
static void build_cgi_env(struct mg_connection *conn, const char *prog, cgi_env_block *blk);
static int read_interpreter(struct mg_connection *conn, const char *dir, const char *name,
                            char interp[PATH_SIZE]);
static int split_blanks(char *text, char **argv, int max);
static int find_in_path(const char *name, char out[PATH_SIZE]);
static pid_t spawn_process(struct mg_connection *conn, const char *dir, const char *name,
                           cgi_env_block *blk, int in_fd, int out_fd, int *err);
static void cgi_cleanup(cgi_process *proc);
static const char *split_program_path(const char *prog, char dir[PATH_SIZE]);
static int start_program(struct mg_connection *conn, const char *prog, cgi_env_block *blk,
                         cgi_process *proc);
static int feed_program(struct mg_connection *conn, cgi_process *proc);
static int read_program_head(struct mg_connection *conn, struct mg_connection *output, char *buf,
                             int size, int *data_len, struct mg_request_info *head);
static int program_status(struct mg_connection *conn, const struct mg_request_info *head,
                          int *status, const char **reason);
static void send_program_reply(struct mg_connection *conn, cgi_process *proc);

/* Formats one variable into the free space of the block. A text cut by the
 * formatter still fills the block, so every later variable is dropped. */
static char *add_cgi_var(cgi_env_block *blk, const char *fmt, ...) {
  int space = CGI_ENV_SIZE - 2 - blk->length;
  if (space <= 0) return nullptr;
  char *added = blk->buffer + blk->length;
  va_list ap;
  va_start(ap, fmt);
  int n = format_bounded(blk->conn, added, (size_t)space, fmt, ap);
  va_end(ap);
  if (n > 0 && blk->count < CGI_ENV_MAX_VARS - 2) {
    blk->variables[blk->count++] = added;
    blk->length += n + 1;
  }
  return added;
}

/* HTTP_NAME for header i, unless an earlier header of that name had it:
 * repeated headers reach the program as one, their values joined by ", ".
 * "Proxy" is dropped: as HTTP_PROXY a client would set the proxy of the
 * program's own outgoing requests. */
static void add_header_var(cgi_env_block *blk, const struct mg_request_info *ri, int i) {
  const char *name = ri->headers[i].name;
  if (strcasecmp(name, "Proxy") == 0) return;
  for (int j = 0; j < i; j++)
    if (strcasecmp(ri->headers[j].name, name) == 0) return;
  char value[CGI_ENV_SIZE];
  int n = snprintf(value, sizeof value, "%s", ri->headers[i].value);
  for (int j = i + 1; j < ri->header_count && n < (int)sizeof value; j++) {
    if (strcasecmp(ri->headers[j].name, name) == 0)
      n += snprintf(value + n, sizeof value - (size_t)n, ", %s", ri->headers[j].value);
  }
  char *p = add_cgi_var(blk, "HTTP_%s=%s", name, value);
  if (p == nullptr) return;
  for (; *p != '\0' && *p != '='; p++) *p = *p == '-' ? '_' : (char)toupper((unsigned char)*p);
}

static void build_cgi_env(struct mg_connection *conn, const char *prog, cgi_env_block *blk) {
  const struct mg_request_info *ri = conn->request;
  blk->conn = conn;
  blk->length = 0;
  blk->count = 0;

  const char *root;
  size_t root_len;
  resolve_root(conn, &root, &root_len);
  add_cgi_var(blk, "SERVER_NAME=%s", conn->context->option_values[AUTHENTICATION_DOMAIN]);
  add_cgi_var(blk, "SERVER_ROOT=%.*s", (int)root_len, root);
  add_cgi_var(blk, "DOCUMENT_ROOT=%.*s", (int)root_len, root);
  add_cgi_var(blk, "%s", "GATEWAY_INTERFACE=CGI/1.1");
  add_cgi_var(blk, "SERVER_SOFTWARE=net_client/%s", mg_version());
  add_cgi_var(blk, "SERVER_PROTOCOL=HTTP/%s", ri->http_version);
  add_cgi_var(blk, "%s", "REDIRECT_STATUS=200");
  /* The listener's own record holds 0 for a port the system chose; the
   * socket knows the real one. */
  struct sockaddr_in local;
  socklen_t local_len = sizeof(local);
  int port = getsockname(conn->client.handle, (struct sockaddr *)&local, &local_len) == 0
                 ? ntohs(local.sin_port)
                 : ntohs(conn->client.local_address.sin.sin_port);
  add_cgi_var(blk, "SERVER_PORT=%d", port);
  add_cgi_var(blk, "REQUEST_METHOD=%s", ri->request_method);
  char remote_ip[16];
  format_ipv4(ri->remote_ip, remote_ip);
  add_cgi_var(blk, "REMOTE_ADDR=%s", remote_ip);
  add_cgi_var(blk, "REMOTE_PORT=%d", ri->remote_port);
  add_cgi_var(blk, "REQUEST_URI=%s", ri->uri);

  const char *slash = strrchr(ri->uri, '/');
  int dir_len = slash != nullptr ? (int)(slash - ri->uri) : 0;
  const char *base = prog + strlen(prog);
  while (base > prog && base[-1] != '/' && base[-1] != '\\') base--;
  add_cgi_var(blk, "SCRIPT_NAME=%.*s/%s", dir_len, ri->uri, base);
  add_cgi_var(blk, "SCRIPT_FILENAME=%s", prog);
  add_cgi_var(blk, "PATH_TRANSLATED=%s", prog);
  add_cgi_var(blk, "HTTPS=%s", ri->is_ssl ? "on" : "off");

  const char *s;
  if ((s = mg_get_header(conn, "Content-Type")) != nullptr) add_cgi_var(blk, "CONTENT_TYPE=%s", s);
  /* Set when empty too: a program tells a missing variable from an empty
   * query only by guessing. */
  add_cgi_var(blk, "QUERY_STRING=%s", ri->query_string != nullptr ? ri->query_string : "");
  if ((s = mg_get_header(conn, "Content-Length")) != nullptr)
    add_cgi_var(blk, "CONTENT_LENGTH=%s", s);
  static const char *const inherited[] = {"PATH", "COMSPEC", "SYSTEMROOT", "PERLLIB"};
  for (const char *name : inherited)
    if ((s = getenv(name)) != nullptr) add_cgi_var(blk, "%s=%s", name, s);
  if (ri->remote_user != nullptr) {
    add_cgi_var(blk, "REMOTE_USER=%s", ri->remote_user);
    add_cgi_var(blk, "%s", "AUTH_TYPE=Digest");
  }
  for (int i = 0; i < ri->header_count; i++) add_header_var(blk, ri, i);
  struct list_entry e;
  for (const char *list = conn->context->option_values[CGI_ENVIRONMENT];
       (list = next_list_entry(list, &e)) != nullptr;)
    add_cgi_var(blk, "%.*s", (int)e.length, e.text);

  blk->variables[blk->count++] = nullptr;
  blk->buffer[blk->length++] = '\0';
}

/* The interpreter: cgi_interpreter when set, else the program's "#!" line
 * without its trailing white space. Gives 0 when there is none. */
static int read_interpreter(struct mg_connection *conn, const char *dir, const char *name,
                            char interp[PATH_SIZE]) {
  const char *option = conn->context->option_values[CGI_INTERPRETER];
  if (option != nullptr) {
    snprintf(interp, PATH_SIZE, "%s", option);
    return 1;
  }
  char path[PATH_SIZE];
  format_text(conn, path, sizeof(path), "%s/%s", dir, name);
  interp[0] = '\0';
  FILE *fp = fs_open(path, "r");
  if (fp == nullptr) return 0;
  char line[PATH_SIZE];
  int found = fgets(line, sizeof(line), fp) != nullptr && line[0] == '#' && line[1] == '!';
  fclose(fp);
  if (!found) return 0;
  size_t n = strlen(line);
  while (n > 2 && isspace((unsigned char)line[n - 1])) line[--n] = '\0';
  snprintf(interp, PATH_SIZE, "%s", line + 2);
  return 1;
}

/* Splits text in place at blanks and tabs; gives the number of words. */
static int split_blanks(char *text, char **argv, int max) {
  int n = 0;
  char *save;
  for (char *word = strtok_r(text, " \t", &save); word != nullptr && n < max;
       word = strtok_r(nullptr, " \t", &save))
    argv[n++] = word;
  return n;
}

/* An interpreter given without a directory is looked for in the server's
 * own PATH, before fork, where the search may allocate. */
static int find_in_path(const char *name, char out[PATH_SIZE]) {
  if (strchr(name, '/') != nullptr) {
    snprintf(out, PATH_SIZE, "%s", name);
    return 1;
  }
  const char *path = getenv("PATH");
  if (path == nullptr) path = "/usr/bin:/bin";
  for (const char *p = path; *p != '\0';) {
    size_t n = strcspn(p, ":");
    if (snprintf(out, PATH_SIZE, "%.*s/%s", (int)n, p, name) < PATH_SIZE && access(out, X_OK) == 0)
      return 1;
    p += n;
    if (*p == ':') p++;
  }
  return 0;
}

/* Starts the program in its directory with exactly the built environment:
 * argv is the interpreter line split at blanks, then the program's full
 * path. Standard error stays the server's. Gives the pid, or -1 with the
 * reason in *err. */
static pid_t spawn_process(struct mg_connection *conn, const char *dir, const char *name,
                           cgi_env_block *blk, int in_fd, int out_fd, int *err) {
  char interp[PATH_SIZE], exe[PATH_SIZE], full[PATH_SIZE];
  char cmdline[PATH_SIZE];
  int has_interp = read_interpreter(conn, dir, name, interp);
  format_text(conn, cmdline, sizeof(cmdline), "%s%s%s/%s", interp, has_interp ? " " : "", dir,
              name);

  /* The child changes into dir first, so a relative program path is made
   * absolute here. */
  char cwd[PATH_SIZE];
  int n = -1;
  if (dir[0] == '/')
    n = snprintf(full, sizeof(full), "%s/%s", dir, name);
  else if (getcwd(cwd, sizeof(cwd)) != nullptr)
    n = snprintf(full, sizeof(full), "%s/%s/%s", cwd, dir, name);
  if (n < 0 || n >= (int)sizeof(full)) {
    *err = ENAMETOOLONG;
    return -1;
  }

  char *argv[32];
  int argc = has_interp ? split_blanks(interp, argv, 30) : 0;
  if (argc > 0 && !find_in_path(argv[0], exe)) {
    *err = ENOENT;
    log_engine_error(conn, "%s: exec(%s): %s", "spawn_process", cmdline, strerror(*err));
    return -1;
  }
  if (argc > 0) argv[0] = exe;
  argv[argc++] = full;
  argv[argc] = nullptr;

  /* The child reports a failed chdir or exec through this pipe; a
   * successful exec closes it. */
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    *err = errno;
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    /* Only async-signal-safe calls from here on. */
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int e = 0;
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || chdir(dir) != 0) e = errno;
    if (e == 0) {
      /* Nothing else of the server's (sockets, other requests' pipes) leaks. */
      int keep = status_pipe[1];
      if (keep > 3) close_range(3, (unsigned)keep - 1, 0);
      close_range((unsigned)keep + 1, ~0U, 0);
      execve(argv[0], argv, blk->variables);
      e = errno;
    }
    ssize_t w = write(status_pipe[1], &e, sizeof(e));
    (void)w;
    _exit(127);
  }
  if (pid < 0) *err = errno;
  close(status_pipe[1]);
  if (pid > 0) {
    int e;
    ssize_t n;
    while ((n = read(status_pipe[0], &e, sizeof(e))) < 0 && errno == EINTR) {
    }
    if (n == (ssize_t)sizeof(e)) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      *err = e;
      pid = -1;
    }
  }
  close(status_pipe[0]);
  if (pid < 0) log_engine_error(conn, "%s: exec(%s): %s", "spawn_process", cmdline, strerror(*err));
  return pid;
}

/* Closes what is still open; a program that still runs is killed with its
 * process group, and the program is always reaped. */
static void cgi_cleanup(cgi_process *proc) {
  for (int fd : proc->fds)
    if (fd >= 0) close(fd);
  if (proc->pid > 0) {
    pid_t r;
    while ((r = waitpid(proc->pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      kill(-proc->pid, SIGKILL);
      kill(proc->pid, SIGKILL);
      while (waitpid(proc->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

/* The program's directory, written to dir, and its name within prog: "." for
 * a bare name, "/" for one in the root. */
static const char *split_program_path(const char *prog, char dir[PATH_SIZE]) {
  const char *name = prog + strlen(prog);
  while (name > prog && name[-1] != '/' && name[-1] != '\\') name--;
  if (name == prog) {
    snprintf(dir, PATH_SIZE, "%s", ".");
  } else {
    snprintf(dir, PATH_SIZE, "%.*s", (int)(name - prog - 1), prog);
    if (dir[0] == '\0') snprintf(dir, PATH_SIZE, "%s", "/");
  }
  return name;
}

/* Starts the program in its directory with pipes for its input and output,
 * keeping only the engine's ends open. Replies 500 and gives 0 when it
 * cannot. */
static int start_program(struct mg_connection *conn, const char *prog, cgi_env_block *blk,
                         cgi_process *proc) {
  char dir[PATH_SIZE];
  const char *name = split_program_path(prog, dir);
  if (pipe2(proc->fds, O_CLOEXEC) != 0 || pipe2(proc->fds + 2, O_CLOEXEC) != 0) {
    send_system_error(conn, 500, "Internal Server Error", "pipe", prog);
    return 0;
  }
  int err = 0;
  proc->pid = spawn_process(conn, dir, name, blk, proc->fds[0], proc->fds[3], &err);
  if (proc->pid < 0) {
    send_status_reply(conn, 500, "Internal Server Error", "Cannot start CGI program: %s",
                      strerror(err));
    return 0;
  }
  close(proc->fds[0]);
  close(proc->fds[3]);
  proc->fds[0] = proc->fds[3] = -1;
  return 1;
}

/* Feeds a POST body to the program and closes its input; 0 when the body
 * could not be passed on. */
static int feed_program(struct mg_connection *conn, cgi_process *proc) {
  struct mg_connection input = {};
  attach_pipe(&input, proc->fds[1]);
  /* A program that exits without reading makes the writes fail with EPIPE:
   * worker threads block SIGPIPE. */
  if (strcmp(conn->request->request_method, "POST") == 0 && !forward_request_body(conn, &input))
    return 0;
  /* The program has all of its input: a program that reads on until the
   * end of its input sees that end instead of waiting for ever. */
  close(proc->fds[1]);
  proc->fds[1] = -1;
  return 1;
}

/* Reads the program's header block into buf (size bytes; *data_len counts
 * what was read) and splits its lines into head. Gives the block's length,
 * or replies 500 and gives 0 when it is malformed. */
static int read_program_head(struct mg_connection *conn, struct mg_connection *output, char *buf,
                             int size, int *data_len, struct mg_request_info *head) {
  int head_len = read_request_head(output, buf, size, data_len);
  if (head_len <= 0) {
    send_status_reply(conn, 500, "Internal Server Error",
                      "CGI program sent malformed HTTP headers: [%.*s]", *data_len, buf);
    return 0;
  }
  /* The header lines are split in place like a request's. */
  buf[head_len - 1] = '\0';
  memset(head, 0, sizeof(*head));
  char *cursor = buf;
  if (!parse_header_lines(&cursor, head)) {
    send_status_reply(conn, 500, "Internal Server Error",
                      "CGI program sent malformed HTTP headers: [%.*s]", head_len, buf);
    return 0;
  }
  return head_len;
}

/* RFC 3875 6.3: "Status: code reason" sets the status line and is not
 * passed on; without it a Location makes the reply a 302 redirect. The
 * program's reply is the final one: an interim code is malformed, which
 * replies 500 and gives 0. */
static int program_status(struct mg_connection *conn, const struct mg_request_info *head,
                          int *status, const char **reason) {
  const char *status_line = find_header(head, "Status");
  *status = find_header(head, "Location") != nullptr ? 302 : 200;
  *reason = status_reason(*status);
  if (status_line != nullptr) {
    char *rest;
    long code = strtol(status_line, &rest, 10);
    if (rest == status_line || code < 200 || code > 999) {
      send_status_reply(conn, 500, "Internal Server Error",
                        "CGI program sent malformed HTTP headers: [Status: %s]", status_line);
      return 0;
    }
    *status = (int)code;
    rest += strspn(rest, " \t");
    *reason = *rest != '\0' ? rest : status_reason(*status);
  }
  return 1;
}

/* The program's output becomes the reply: its header block the head, the
 * rest the body. */
static void send_program_reply(struct mg_connection *conn, cgi_process *proc) {
  struct mg_connection output = {};
  attach_pipe(&output, proc->fds[2]);
  char buf[CGI_HEAD_SIZE];
  int data_len = 0;
  struct mg_request_info head;
  int head_len = read_program_head(conn, &output, buf, (int)sizeof(buf), &data_len, &head);
  int status;
  const char *reason;
  if (head_len == 0 || !program_status(conn, &head, &status, &reason)) return;
  /* The output's end is the reply's: whatever length the program announced,
   * only the end of the connection delimits what it really sent, so the
   * head announces none. The engine's own Date replaces the program's. */
  struct reply_head reply;
  reply_start(&reply, conn, status, reason);
  for (int i = 0; i < head.header_count; i++) {
    const char *name = head.headers[i].name;
    if (strcasecmp(name, "Status") == 0 || strcasecmp(name, "Date") == 0) continue;
    reply_header(&reply, "%s: %s", name, head.headers[i].value);
  }
  reply_send(&reply, nullptr);

  conn->bytes_sent += mg_write(conn, buf + head_len, (size_t)(data_len - head_len));
  copy_file_body(conn, &output, INT64_MAX);
}

void run_cgi(struct mg_connection *conn, const char *prog) {
  cgi_env_block blk;
  build_cgi_env(conn, prog, &blk);
  cgi_process proc = {-1, {-1, -1, -1, -1}};
  if (start_program(conn, prog, &blk, &proc) && feed_program(conn, &proc))
    send_program_reply(conn, &proc);
  cgi_cleanup(&proc);
}
