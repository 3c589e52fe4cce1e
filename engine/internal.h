/*
 * internal.h: the engine's records and the functions its files share.
 *
 * Records are allocated zero-filled. A context is set up by mg_start
 * (context.cpp), a connection record by conn_alloc (conn_io.cpp); the
 * connection layer (conn_loop.cpp) adopts the records of accepted
 * connections and keeps their state. Every
 * function here reports success as 1 or 0 (or a pointer or null) unless its
 * comment says otherwise (the fs_* calls of path.cpp answer 0 or -1, as the
 * system calls they wrap); failures are logged with log_engine_error, and each
 * message starts with the name of the step that failed.
 *
 * The connection's transport is a record of function pointers (conn_io):
 * plain sockets use plain_io, the TLS layer installs its own record when it
 * attaches to a connection. Pipes to and from child processes and open files
 * that bytes are copied through get a record of their own with pipe_io.
 * Everything that moves bytes goes through such a record.
 */
#ifndef NET_CLIENT_ENGINE_INTERNAL_H
#define NET_CLIENT_ENGINE_INTERNAL_H

#include <limits.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

#include "engine.h"
#include "locks.h"

#if defined(__GNUC__)
#define ENGINE_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define ENGINE_PRINTF_LIKE(f, a)
#endif

enum {
  OPTION_COUNT = 31,
  MAX_HEADERS = 64,
  PATH_SIZE = PATH_MAX,     /* every file path, with its terminating zero */
  FORMAT_BUFFER_SIZE = 512, /* formatted writes and error-reply bodies */
  CGI_HEAD_SIZE = 8192,     /* a CGI program's header block, as a request head's usual limit */
  /* A reply head: a CGI program's whole block, grown by the status line,
   * Date and a blank and CR per line (MAX_HEADERS of them), fits in it. */
  REPLY_HEAD_SIZE = CGI_HEAD_SIZE + 512,
  /* Sockets are non-blocking; a call that has to wait for one polls it for
   * at most this long, then asks io_wait_again whether to go on waiting. */
  IO_SLICE_MS = 200,
  /* How long a write on a connection that no worker serves (a detached one,
   * answered later from another thread, the host's main thread for a long
   * pull) waits without moving a byte before it gives up. A reading peer
   * drains its window within milliseconds, and even on a lossy link TCP's
   * retransmissions (1 s, then 2 s) resume it within 3 s; a peer that is
   * silent longer has stopped reading, and the waiting thread must not be
   * held longer than a short freeze. */
  DETACHED_WRITE_STALL_MS = 3000,
  /* Open descriptors of recently served files, shared by the workers, and
   * how long one is reused before the file is opened again. */
  FILE_CACHE_SLOTS = 16,
  /* Events a worker takes from its set in one wait. */
  WORKER_BATCH = 16,
  FILE_CACHE_VALIDITY_MS = 1000,
  /* Reply bytes a connection holds that its peer has not taken yet: a
   * worker writes on without waiting up to this many. */
  OUTPUT_BOUND = 256 * 1024
};

/* Rows of the option table, in table order (options.cpp). */
enum option_id {
  CGI_EXTENSIONS,
  CGI_ENVIRONMENT,
  PUT_DELETE_PASSWORDS_FILE,
  CGI_INTERPRETER,
  PROTECT_URI,
  AUTHENTICATION_DOMAIN,
  SSI_EXTENSIONS,
  ACCESS_LOG_FILE,
  SSL_CHAIN_FILE,
  ENABLE_DIRECTORY_LISTING,
  ERROR_LOG_FILE,
  GLOBAL_PASSWORDS_FILE,
  INDEX_FILES,
  ENABLE_KEEP_ALIVE,
  ACCESS_CONTROL_LIST,
  MAX_REQUEST_SIZE,
  EXTRA_MIME_TYPES,
  LISTENING_PORTS,
  DOCUMENT_ROOT,
  SSL_CERTIFICATE,
  NUM_THREADS,
  RUN_AS_USER,
  REQUEST_TIMEOUT_MS,
  KEEP_ALIVE_TIMEOUT_MS,
  IO_TIMEOUT_MS,
  MAX_CONNECTIONS,
  BODY_BUFFER_SIZE,
  BODY_TEMP_DIR,
  MAX_BODY_SIZE,
  MAX_WEBSOCKET_MESSAGE_SIZE,
  WEBSOCKET_QUEUE_SIZE
};

/* What a call that does not wait found when it could not go on at once:
 * the socket event it waits for. */
enum { READ_LATER = -2, WRITE_FIRST = -3 };

/* head_fresh of a head read before any event of its socket. */
enum { HEAD_UNORDERED = 2 };

/* States of a connection in the connection layer (conn_loop.cpp has the
 * diagram). */
enum conn_state {
  CONN_HANDSHAKE,
  CONN_HEAD,
  CONN_BODY,
  CONN_SERVING,
  CONN_SENDING,
  CONN_IDLE,
  CONN_CLOSING,
  CONN_STATE_COUNT
};

/* A 32-bit length and an IPv4 socket address (network byte order inside). */
struct socket_address {
  uint32_t length;
  struct sockaddr_in sin;
};

/* A listening socket or an accepted connection. */
struct socket_record {
  struct socket_record *next;           /* next listener; listeners only */
  int handle;                           /* the socket, -1 when none */
  struct socket_address local_address;  /* the listening address */
  struct socket_address remote_address; /* the peer; accepted records only */
  int ssl_port;                         /* the port spec ended in "s" */
  int proxy_port;                       /* the port spec ended in "p" */
};

/*
 * A log file kept open between lines, so that a line still gets out when
 * the process has run out of descriptors. Before each line the path is
 * looked at again: when it names another file (rotated away, removed) the
 * file is opened anew, so rotation needs no signal; while that open fails
 * the lines go on to the old file.
 */
struct log_file {
  Mutex lock;
  int fd GUARDED_BY(lock) = -1;
  dev_t device GUARDED_BY(lock) = 0;
  ino_t inode GUARDED_BY(lock) = 0;
};

/* Blocks of one size kept for reuse, linked through their first bytes. */
struct block_list {
  char *first;
  int count;
};

/* A worker's spare request buffer and request block, taken without a lock. */
struct spare_blocks {
  char *buffer = nullptr;
  char *request = nullptr;
};

/* A worker's epoll set; since_ms is when it began its current step, 0
 * while it waits. Each on its own cache line: the others read since_ms.
 * One wait takes up to WORKER_BATCH events; those the worker has not
 * stepped yet wait in batch, where a takeover finds them first. */
struct alignas(64) worker_set {
  int epoll_fd;
  /* eventfd in the set: the accept thread asks for a takeover, or replies
   * were handed to the set's worker */
  int nudge_fd;
  std::atomic<int64_t> since_ms;
  Mutex batch_lock;
  struct epoll_event batch[WORKER_BATCH] GUARDED_BY(batch_lock);
  int batch_next GUARDED_BY(batch_lock);
  int batch_count GUARDED_BY(batch_lock);
  /* Detached connections handed back off the workers, newest first, for
   * this set's worker to send: any thread pushes, the worker takes all. */
  std::atomic<struct mg_connection *> handed;
  std::atomic<int> asleep; /* its worker is in (or going into) epoll_wait */
  int kept_one;            /* its worker's: a step since its last wait left a connection idle */
};

struct mg_context {
  std::atomic<int> stop_state;       /* 0 running, 1 stop requested, 2 stopped */
  void *ssl_context;                 /* SSL server context, owned by ssl.cpp */
  char *option_values[OPTION_COUNT]; /* private copies, or null */
  mg_callback_t callback;
  void *callback_data;
  struct socket_record *listeners; /* head = last entry of listening_ports */
  Mutex pool_lock;
  int worker_count GUARDED_BY(pool_lock);
  CondVar worker_exited;
  /* Set by mg_start while it opens the listeners, before any thread of the
   * context starts; read-only afterwards, so it needs no lock. */
  int dynamic_client_port;
  /* eventfd that mg_stop signals; never read, so every wait on it ends */
  int wakeup_fd;
  /* The connection layer (conn_loop.cpp); numbers are set before any thread starts. */
  /* One epoll set per worker (conn_loop.cpp), each also holding wakeup_fd;
   * the array and its count are set before any thread starts. */
  struct worker_set *worker_sets;
  int worker_set_count;
  /* The first sets: they hold the listeners, and kept connections go to them in turn. */
  int handout_count;
  int pollers_max;                /* workers that may look before they sleep */
  std::atomic<int> pollers;       /* looking right now (conn_loop.cpp) */
  std::atomic<unsigned> next_set; /* the next set a kept connection goes to */
  std::atomic<int> sets_taken;    /* by the workers as they start */
  /* eventfd: the accept thread looks at paused listeners again (a
   * connection ended while at max_connections, or a worker paused them) */
  int room_fd;
  /* Listeners out of the sets (ports.cpp): until there is room
   * (resume_ms 0; cut: the longest idle was cut for a connection that
   * waits) or until resume_ms, after running out of descriptors. */
  Mutex listen_lock;
  int listeners_paused GUARDED_BY(listen_lock);
  int listeners_cut GUARDED_BY(listen_lock);
  int64_t listeners_resume_ms GUARDED_BY(listen_lock);
  std::atomic<int> accepts_running; /* workers between counting a connection and its accept */
  int buffer_size;
  int request_timeout_ms; /* 0: no deadline (and likewise below) */
  int keep_alive_timeout_ms;
  int io_timeout_ms;
  int max_connections;
  int body_buffer_size;
  int64_t max_body_size; /* 0: no limit */
  int max_websocket_message_size;
  int websocket_queue_size;
  /* The WebSocket thread and the records it owns (websocket.cpp); null
   * until mg_start starts it. */
  struct websocket_thread *websockets;
  std::atomic<int> connection_count; /* in the layer (not detached), and open WebSockets */
  Mutex held_lock;
  /* Every connection of the layer, a min-heap on due_ms. */
  struct mg_connection **deadlines GUARDED_BY(held_lock);
  int deadline_count GUARDED_BY(held_lock);
  int deadline_room GUARDED_BY(held_lock);
  /* Idle connections, longest idle first (the order they turned idle). */
  struct mg_connection *idle_first GUARDED_BY(held_lock);
  struct mg_connection *idle_last GUARDED_BY(held_lock);
  int state_counts[CONN_STATE_COUNT] GUARDED_BY(held_lock);
  /* Free lists of request buffers and request blocks. */
  struct block_list spare_buffers GUARDED_BY(held_lock);
  struct block_list spare_requests GUARDED_BY(held_lock);
  struct log_file error_log;
  struct log_file access_log;
  Mutex file_cache_lock;
  struct cached_file *cached_files[FILE_CACHE_SLOTS] GUARDED_BY(file_cache_lock);
  int file_cache_victim GUARDED_BY(file_cache_lock); /* next slot to reuse */
  /* Kept stats (stat_cache.cpp): its inotify descriptor, in every worker's
   * set, and the entries under stat_cache_lock; -1 and null without one.
   * Set before any thread starts. */
  int stat_watch_fd;
  Mutex stat_cache_lock;
  struct stat_cache *stat_cache;
};

/*
 * Transport of one connection. Sockets are non-blocking: a method that finds
 * nothing to do waits for the socket a slice at a time (wait_for_socket),
 * so that a stop and the I/O deadline are noticed.
 */
struct conn_io {
  /* One read of at most len bytes: the count, 0 when the peer closed, -1 on error. */
  int (*read)(struct mg_connection *conn, void *buf, int len);
  /* One write of at most len bytes: the count, or 0 or less on failure. */
  int (*write)(struct mg_connection *conn, const void *buf, int len);
  /* Releases the transport's own state (the SSL object) before the socket is
   * closed; null when there is none. */
  void (*close)(struct mg_connection *conn);
  /* The calls of the connection layer, which never wait: a count (0 from
   * read_now at the peer's close, and from send_file_now when the file
   * ended), -1 on failure, or READ_LATER or WRITE_FIRST. Null for pipes;
   * send_file_now (len bytes of the open file fd from offset) is null
   * where the bytes must pass through user space (TLS). A non-zero more
   * says that further bytes follow at once (the transport may hold the
   * bytes back to send them in one segment with what follows). */
  int (*read_now)(struct mg_connection *conn, void *buf, int len);
  int (*write_now)(struct mg_connection *conn, const void *buf, int len, int more);
  int (*send_file_now)(struct mg_connection *conn, int fd, int64_t offset, int len);
};

extern const struct conn_io plain_io;
/* A descriptor in client.handle: a pipe or a file, which waits as long as
 * the descriptor does (attach_pipe). */
extern const struct conn_io pipe_io;

/* The connection the calling thread serves as its worker, or null. */
extern thread_local struct mg_connection *serving_connection;

/* ---- chunked_body.cpp ----------------------------------------------- */

/* Where a chunked request body's decoding stands. */
struct chunked_decoder {
  int state;          /* zero-filled = at the start of a body */
  int line_length;    /* bytes of the size line, or of the trailer section, so far */
  int64_t chunk_left; /* the size while its line is read, then its data bytes to come */
  int64_t total;      /* body bytes decoded so far */
  int64_t limit;      /* 0: none; else CHUNKED_TOO_LARGE once total would pass it */
};
enum { CHUNKED_MORE, CHUNKED_DONE, CHUNKED_ERROR, CHUNKED_TOO_LARGE };
/* Decodes in place: reads the len bytes at data, writes the body bytes they
 * carry to data (never ahead of what was read), sets *consumed (input bytes
 * used: all of them unless DONE, where it stops right after the CRLF, or
 * LF, that ends the trailer section) and *produced (body bytes written at
 * data). ERROR for a malformed body: a size beyond INT64_MAX, a bad size or
 * trailer line, no line end after a chunk's data. Once DONE, ERROR or
 * TOO_LARGE, each call gives the same answer and writes nothing (and after
 * DONE consumes nothing). */
int chunked_decode(struct chunked_decoder *d, char *data, int len, int *consumed, int *produced);

/* Information about a path (path.cpp). */
struct file_info {
  int is_directory;
  int64_t size;
  int64_t mtime; /* seconds since 1970 */
  /* Which file it is and when its inode last changed: what tells a kept
   * descriptor (file_cache.cpp) from the file the path names now. */
  uint64_t device;
  uint64_t inode;
  int64_t change_ns;
  unsigned mode;
};

/* A connection's place in the layer's deadline heap and idle list. It
 * belongs to them, under the context's held_lock, which no field of the
 * record can name: conn_loop.cpp reaches it through link_of, which
 * requires it. */
struct deadline_link {
  int heap_index = -1; /* -1 when in none */
  int64_t due_ms = 0;  /* monotonic milliseconds */
  struct mg_connection *idle_prev = nullptr, *idle_next = nullptr;
  int64_t idle_since = 0;
};

/* A request body the connection layer collected before the request is
 * served (request_body.cpp): in the request buffer right behind the head,
 * in memory, or in an unnamed file. */
struct request_body {
  int64_t expected;     /* the Content-Length */
  int64_t stored;       /* bytes collected */
  char *memory;         /* own memory, or null */
  const char *data;     /* the bytes when not in a file: memory or the request buffer */
  int in_buffer;        /* bytes of it in the request buffer behind the head */
  int fd;               /* the unnamed file, -1 when none */
  int fd_in_target_dir; /* fd is in the directory of the PUT's target */
  int error;            /* errno of a failed write into fd: the body is cut there */
  int room;             /* bytes of memory */
  int chunked;
  struct chunked_decoder decoder;
  char length_text[24]; /* the decoded length, for the header table */
};

/* Reply bytes the peer has not taken yet (conn_io.cpp): text[sent..length),
 * then file_left bytes of file_fd from file_offset. */
struct reply_output {
  char *text;
  int length;
  int sent;
  int room;
  int file_fd; /* -1 when none */
  struct cached_file *file_kept;
  int64_t file_offset;
  int64_t file_left;
  int failed; /* a write failed or timed out: the connection ends after the request */
};

/*
 * A connection: its transport, its buffer and body, the request being
 * served (which points into the buffer) and, while the connection layer
 * holds it, its state and deadline. Proxy peers and pipe ends use the same
 * record for their transport alone.
 */
struct mg_connection {
  struct mg_connection *proxy_peer; /* outbound connection of a proxy client */
  /* The request's block, from its first bytes until the connection turns
   * idle (an idle one holds no request); null in proxy peers and pipe ends. */
  struct mg_request_info *request;
  struct mg_context *context;
  void *ssl; /* SSL object, owned by ssl.cpp */
  struct socket_record client;
  int64_t start_time;     /* seconds since 1970 */
  int64_t bytes_sent;     /* body bytes of the current reply */
  int64_t content_length; /* -1 without "Content-Length" */
  int64_t content_read;   /* body bytes consumed */
  char *buffer;           /* request buffer, lent by the connection layer */
  int buffer_size;
  int request_length; /* head length, 0 while incomplete */
  int data_length;    /* head plus the bytes behind it in the buffer */
  int detached;       /* set by mg_detach */
  /* Set by a handler whose reply is delimited by the end of the connection
   * (no Content-Length), or when a reply failed: the connection then ends
   * after the request. */
  int must_close;
  int chunked_reply; /* raw_write frames the reply's body in chunks (page_body.cpp) */
  int in_callback;   /* callbacks running for it (they may go on after a whole reply) */
  int put_checked;   /* the PUT or DELETE passed its credentials check on the head */
  /* The request path's stat, taken once per request (request_path_stat):
   * 0 not yet, 1 taken (path_info), -1 failed (path_errno). */
  int path_stat_taken;
  int path_errno;
  struct file_info path_info;
  /* The head came in through reads after its socket's event (no pipelined
   * bytes, no TLS): kept stats hold for it (stat_cache.cpp). HEAD_UNORDERED
   * for one read right after the accept, before any event of its socket:
   * kept stats hold once the changes queued for them are read. */
  int head_fresh;
  const struct conn_io *io; /* plain_io unless TLS replaced it */
  struct request_body body;
  struct reply_output out;
  /* Set (release) once the worker thread has finished with a detached
   * connection's request; mg_close_detached_connection waits for it. A
   * reply handed back before then waits in handed_back instead (2), and the
   * worker sends it when it finishes. */
  std::atomic<int> worker_done;
  char *handed_back;
  size_t handed_back_length;

  /* ---- the connection layer's (conn_loop.cpp) ---- */
  std::atomic<int> state; /* conn_state; written under held_lock, read by the owner */
  struct deadline_link link;
  int64_t head_due_ms; /* the head's deadline: from the accept or the reply */
  /* When a byte of the body or the reply last moved: the accept thread
   * reads it to find the body and write gaps. */
  std::atomic<int64_t> progress_ms;
  int scanned;  /* bytes scanned for the end of a head without finding it */
  int replied;  /* a reply went out: the connection is kept alive */
  int buffered; /* replies go through out (a connection of the layer) */
  /* Counted up by the thread that arms the socket before and after
   * epoll_ctl (release), and waited on (acquire) by the worker that gets its
   * event until even: it orders the record, and the socket's later close,
   * between the two. The kernel orders them too, but no sanitizer sees that
   * through epoll_ctl; a lock held across the arming would make the worker
   * that gets the event at once sleep for it. */
  std::atomic<unsigned> turn;
  /* The set its socket is armed in, or goes into at its first arming; the
   * owner's to change. */
  struct worker_set *home;
  struct mg_connection *handed_next; /* in its home set's handed stack */
  /* Its socket went into a set: a connection moved on straight after its
   * accept is in none until it waits. */
  int in_set;
  int settled; /* its home is one of the sets in turn, no longer its acceptor's */
  /* Set by mg_websocket_accept: from then on the WebSocket thread's. */
  struct websocket *websocket;
};

/* One entry of a comma-separated option list: the whole text, and for
 * key=value entries the key and the value (value null without "="). */
struct list_entry {
  const char *text;
  size_t length;
  const char *key;
  size_t key_length;
  const char *value;
  size_t value_length;
};

/* ---- options.cpp ---------------------------------------------------- */

/* Row of the option named by its short or long name, or -1. */
int option_index(const char *name);
/* The default text of an option row, or null. */
const char *option_default(int id);
/* Steps through a comma-separated list; empty entries are skipped. Gives the
 * position after the entry found, or null when none is left (or list is
 * null). Use: for (p = list; (p = next_list_entry(p, &e)) != nullptr;). */
const char *next_list_entry(const char *list, struct list_entry *entry);
/* A decimal number as "%d" reads it: blanks skipped, an optional sign, at
 * least one digit; gives 0 without one, else moves *cursor past it. Exact
 * below 10^12 and no larger beyond: far out of range for every number an
 * option holds, where the C library's own reading is undefined. */
int scan_decimal(const char **cursor, const char *end, long long *value);
/* True when a yes/no option is on: its value is "yes", ASCII case ignored
 * ("Yes" lists a directory). enable_keep_alive alone is compared exactly, as
 * it always has been: "Yes" leaves keep-alive off. */
int option_is_yes(const struct mg_context *ctx, int id);
/* The number at the start of the option's value (scan_decimal), held within
 * low..high; low when the value has none. */
int option_number(const struct mg_context *ctx, int id, int low, int high);

/* ---- context.cpp ---------------------------------------------------- */

/* A context with the option pairs copied (name, value, ..., null) and the
 * defaults for the rest, without listeners, threads or SSL: mg_start goes on
 * from here, and tests of single parsers use it as it is. Null when a name
 * is not an option (logged) or memory ran out. */
struct mg_context *new_context(mg_callback_t callback, void *callback_data, const char **options);

/* Frees what the context owns: options, listeners, SSL state; then the context. */
void release_context(struct mg_context *ctx);
/* Calls the user callback, when there is one, with the connection's request
 * record (callback_data set first). Gives its result, or null. */
void *invoke_callback(struct mg_connection *conn, enum mg_event event);

/* ---- log.cpp -------------------------------------------------------- */

void log_engine_error(struct mg_connection *conn, const char *fmt, ...) ENGINE_PRINTF_LIKE(2, 3);
/* Logs through the context message record (no client, no request). */
void log_context_error(struct mg_context *ctx, const char *fmt, ...) ENGINE_PRINTF_LIKE(2, 3);
void write_access_log(struct mg_connection *conn);
/* The dotted text of an IPv4 address in host byte order. */
void format_ipv4(uint32_t ip, char text[16]);
/* Opens the log files of the options, so that the first line does not need a
 * descriptor; close_logs closes them. */
void open_logs(struct mg_context *ctx);
void close_logs(struct mg_context *ctx);

/* ---- acl.cpp -------------------------------------------------------- */

/* 1 allowed, 0 refused, -1 syntax error (logged). */
int check_acl(struct mg_context *ctx, const struct socket_address *client, const char *list);

/* ---- ports.cpp ------------------------------------------------------ */

/* One entry of listening_ports. */
struct port_spec {
  uint32_t address; /* host order; 0 binds every local address */
  uint16_t port;
  int ssl;
  int proxy;
};

/* Reads the entry from entry to end (its comma, or list_end, the end of the
 * whole list) into spec; gives 0 when it breaks the grammar. */
int parse_port_spec(const char *entry, const char *end, const char *list_end,
                    struct port_spec *spec);

int set_ports_option(struct mg_context *ctx);
void close_listeners(struct mg_context *ctx);
/* Puts the listeners into the sets of the workers that accept; once the
 * sets are made, before any thread starts. */
int watch_listeners(struct mg_context *ctx);
/* For an event of a worker's set: when tag is a listener's, takes a
 * connection waiting there on the calling worker (self, spare) and gives
 * 1; else 0. */
int take_listener_event(struct mg_context *ctx, struct worker_set *self, const void *tag,
                        struct spare_blocks *spare);
void accept_loop(struct mg_context *ctx);

/* ---- worker_pool.cpp ------------------------------------------------ */

/* Starts num_threads workers; gives how many started. */
int start_workers(struct mg_context *ctx) EXCLUDES(ctx->pool_lock);

/* ---- conn_loop.cpp -------------------------------------------------- */

/* The option numbers of the layer, into the context (new_context). */
void read_layer_options(struct mg_context *ctx);
/* The workers' epoll sets and the wake-up descriptors. */
int start_connection_layer(struct mg_context *ctx);
/* A new epoll set (close-on-exec) holding a new non-blocking eventfd, whose
 * events come with tag; 0 when one cannot be made (-1 left in its place). */
int make_event_set(int *epoll_fd, int *event_fd, void *tag);
/* Makes an eventfd readable (a wake-up), and reads it back to unreadable. */
void signal_event(int event_fd);
void drain_event(int event_fd);
/* Monotonic milliseconds (coarse). */
int64_t monotonic_ms(void);
/* Takes an accepted socket, counted in connection_count, into the layer
 * and moves it on at once on the worker that accepted it (self, spare);
 * one still open then goes to the sets in turn. */
void hold_connection(struct mg_context *ctx, struct worker_set *self,
                     const struct socket_record *sock, struct spare_blocks *spare);
/* Makes conn (its client record filled, counted in connection_count) a
 * connection of the layer in its first state; 0 without memory (end it
 * with end_connection_record). */
int adopt_connection(struct mg_context *ctx, struct mg_connection *conn);
/* What step_connection leaves a connection to: READ_LATER or WRITE_FIRST
 * (arm it for that event), or gone (ended, or detached by its request). */
enum { STEP_GONE = 1 };
/* Moves the connection on as far as it goes without waiting, serving the
 * requests that are ready on the calling thread. spare holds the caller's
 * spare request buffer and block (or is null). */
int step_connection(struct mg_connection *conn, struct spare_blocks *spare);
/* The one end of a connection of the layer: out of the deadlines, the
 * transport and the socket closed, the record freed. */
void end_connection_record(struct mg_connection *conn, struct spare_blocks *spare);
/* Cuts the connections whose deadline passed; gives the milliseconds until
 * the accept thread should look again. */
int expire_deadlines(struct mg_context *ctx);
/* While a worker is on a step: wakes an idle worker to take the ready
 * connections of one held for long; gives the milliseconds until the
 * accept thread should look again, at most wait_ms. */
int watch_held_workers(struct mg_context *ctx, int wait_ms);
/* At max_connections, for a connection that waits: cuts the connection that
 * has been idle longest, if any (room_fd reports the room when it closes). */
void cut_longest_idle(struct mg_context *ctx);
/* A worker's life: its own epoll set, and takeovers, until a stop. */
void worker_turns(struct mg_context *ctx);
/* Closes every connection still held and frees the layer's memory; once no
 * worker runs. */
void release_held_connections(struct mg_context *ctx);

/* An accepted WebSocket leaves the layer's sets and heap for the
 * WebSocket thread, with its request head and the bytes behind it; it
 * stays counted among the connections until it ends. On the worker that
 * serves it (spare: its spare blocks) or on any thread for a detached one. */
void hand_to_websocket(struct mg_connection *conn, struct spare_blocks *spare);
/* A connection that was counted in connection_count ended. */
void uncount_connection(struct mg_context *ctx);

/* ---- request_parse.cpp ---------------------------------------------- */

/* Length of a complete head at the start of b, 0 while incomplete, -1 when malformed. */
int header_block_length(const char *b, int n);
/* header_block_length of the data_length bytes of buf, scanning only what
 * came after *scanned (the bytes already known to hold no end); *scanned
 * moves on while the head stays incomplete. */
int head_length_so_far(const char *buf, int data_length, int *scanned);
/* Reads from conn (a client, a proxy peer or a pipe) into buf until a head
 * is complete. *data_length counts the bytes held. Gives the
 * header_block_length result. */
int read_request_head(struct mg_connection *conn, char *buf, int size, int *data_length);
/* Splits header lines in place into ri; 0 when a line is malformed. */
int parse_header_lines(char **cursor, struct mg_request_info *ri);
/* 1 for a request, 0 when the request line is none (its method no token,
 * its version without "HTTP/"), -1 when the head is malformed (its end
 * cannot be trusted). */
int parse_request(char *text, struct mg_request_info *ri);
/* parse_request on the head in conn's buffer (its last line feed already a
 * zero byte), then the checks that the head is one a server may answer:
 * no control byte but tabs, one valid Host (none only before HTTP/1.1),
 * and a target of a form that this port takes; an absolute target on a
 * port that is no proxy's becomes its path, its authority the Host. Gives
 * parse_request's codes; 0 also for a failed check. */
int parse_request_head(struct mg_connection *conn);
/* The content_length of a request whose body is chunked, until the body
 * is decoded. */
enum { BODY_CHUNKED = -2 };
/* How the body of a parsed request is framed: 0 with its Content-Length
 * (-1 without one, BODY_CHUNKED for "Transfer-Encoding: chunked"), 400 for
 * a length that is not a plain decimal or that repeats with another value
 * or for a Transfer-Encoding beside a length, 413 for a length beyond
 * int64_t, 501 for another Transfer-Encoding. */
int request_framing(const struct mg_request_info *ri, int64_t *content_length);

/* ---- request_loop.cpp ----------------------------------------------- */

/* What begin_request made of a whole head (or a full buffer): drop the
 * connection without a word, a reply is handed over, the body is to be
 * collected, or the request is ready to be served. */
enum { REQUEST_DROP = -1, REQUEST_ANSWERED = 1, REQUEST_BODY, REQUEST_READY };
int begin_request(struct mg_connection *conn);
/* Serves the request begun, its body collected, and logs it. */
void serve_request(struct mg_connection *conn);
/* After the reply: the request's body goes, and the bytes behind it move to
 * the start of the buffer as the next head's. */
void finish_request(struct mg_connection *conn);

/* ---- request_body.cpp ----------------------------------------------- */

/* What begin_body and collect_body give besides READ_LATER, WRITE_FIRST and
 * -1 (the peer closed or failed: end the connection). */
enum { BODY_MORE = 1, BODY_WHOLE = 2, BODY_REFUSED = 3 /* a reply is handed over */ };
/* Starts collecting the body of content_length bytes with what came
 * behind the head. */
int begin_body(struct mg_connection *conn);
/* Collects what the peer sent of the body, without waiting. */
int collect_body(struct mg_connection *conn);
void release_body(struct mg_connection *conn);
/* An O_TMPFILE file in dir (read and write, close-on-exec), which a link
 * can name later; -1 with errno, and *unsupported set when the file system
 * has no such files (the caller then makes a named one its own way). */
int open_tmpfile(const char *dir, int *unsupported);
/* An unnamed file in dir for scratch bytes, or -1: O_TMPFILE, else a file
 * unlinked as soon as it is made. */
int open_unnamed_file(const char *dir);
/* For a PUT into dir: a body too long for memory goes into an unnamed file
 * there, which take_put_body_file then hands to the upload whole (-1 when
 * the body is elsewhere). */
void put_body_into_dir(struct mg_connection *conn, const char *dir);
int take_put_body_file(struct mg_connection *conn);
/* Hands the request body (from content_read on) to put, piece by piece: 1
 * when all of it went. A request without a length answers 411, a body that
 * ended early 577 (logged under step's name); a put that fails gives 0 and
 * answers itself. */
int pass_request_body(struct mg_connection *conn, const char *step,
                      int (*put)(void *target, const char *data, int len), void *target);
/* Forwards the request body to dest: a pipe (attach_pipe) or a proxy peer. */
int forward_request_body(struct mg_connection *conn, struct mg_connection *dest);

/* ---- conn_io.cpp ---------------------------------------------------- */

/* A zero-filled connection record using plain_io, with a request buffer of
 * buffer_size bytes (0: none) and, with with_request, a zero-filled request
 * block; freed with conn_free. */
struct mg_connection *conn_alloc(int buffer_size, int with_request);
/* Frees the record, its request buffer and block and the remote_user copy;
 * the socket is not touched. */
void conn_free(struct mg_connection *conn);
/* A new request of conn: the peer's fields set, no text, status -1. */
void start_request_info(const struct mg_connection *conn, struct mg_request_info *ri);
/* After a slice in which nothing moved: true to wait again. `stalls` counts
 * such slices in a row (each transport call starts it at 0 and returns once
 * bytes have moved: a part on a socket, a record over TLS). The worker
 * serving conn (or the client whose proxy_peer conn is) waits while the
 * engine runs and io_timeout_ms has not passed. Any other thread's writes
 * give up after DETACHED_WRITE_STALL_MS, and the connection is then reset
 * when it is closed; its reads wait as long as the caller does. */
int io_wait_again(const struct mg_connection *conn, int *stalls, int writing);
/* Waits a slice at a time for events (POLLIN, POLLOUT) on the connection's
 * descriptor (a socket, or the pipe of a pipe end) while io_wait_again
 * agrees: true to try the call again. Waiting for POLLOUT counts as writing
 * for io_wait_again. */
int wait_for_socket(const struct mg_connection *conn, short events, int *stalls);
/* Makes end, a zero-filled record, the end of a pipe or an open file: its
 * reads and writes go to descriptor fd through pipe_io. The descriptor
 * stays the caller's to close. */
void attach_pipe(struct mg_connection *end, int fd);
/* One read through the connection's transport. */
int raw_read(struct mg_connection *conn, void *buf, int len);
/* Writes everything through the connection's transport (or its output, for
 * a connection of the layer): the count written before any failure. */
int64_t raw_write(struct mg_connection *conn, const void *data, int64_t len);
/* raw_write of the last bytes of a reply: on a connection of the layer that
 * ends after the reply they wait in the kernel (MSG_MORE) for the FIN its
 * end sends straight after, and both reach the peer in one segment. Not in
 * a callback, which may go on for as long as it likes before it returns. */
int64_t raw_write_last(struct mg_connection *conn, const void *data, int64_t len);
int format_bounded(struct mg_connection *conn, char *buf, size_t size, const char *fmt, va_list ap);
int format_text(struct mg_connection *conn, char *buf, size_t size, const char *fmt, ...)
    ENGINE_PRINTF_LIKE(4, 5);
/* Bytes held for the peer (text or a file's range). */
int output_pending(const struct mg_connection *conn);
/* Sends what is held without waiting: 1 when all went, READ_LATER or
 * WRITE_FIRST, -1 on failure. */
int send_pending(struct mg_connection *conn);
/* Sends what is held, waiting as a write does; 0 on failure. */
int flush_output(struct mg_connection *conn);
/* A write of a connection of the layer (raw_write goes here for them). */
int64_t buffered_write(struct mg_connection *conn, const void *data, int64_t len);
/* Sends what the socket takes of data now (unless send_now is 0), from any
 * thread and without waiting, and holds the rest whatever its size for the
 * layer to send: 0 on failure. */
int hand_over_output(struct mg_connection *conn, const char *data, size_t len, int send_now);
/* raw_write without the chunk framing of a page. */
int64_t send_reply_bytes(struct mg_connection *conn, const void *data, int64_t len);
/* Appends to the output of a connection of the layer on its worker's turn,
 * without a system call, while it fits the bound; 0 when it cannot (the
 * caller writes instead). */
int hold_reply_bytes(struct mg_connection *conn, const void *data, int64_t len);
/* Hands a reply over whole: its head and length bytes of the open file fd
 * (kept as file_cache_open gave it) from offset; the descriptor is the
 * connection's from here. */
void reply_file(struct mg_connection *conn, const char *head, int head_length, int fd,
                struct cached_file *kept, int64_t offset, int64_t length);
void close_gracefully(int sock);
/* Ends the transport and the socket, and the proxy peer with its record. */
void end_connection(struct mg_connection *conn);

/* ---- reply.cpp ------------------------------------------------------ */

/* Body lengths for reply_length besides a count: a body that the end of the
 * connection delimits, no body at all (304: Connection only), and a body in
 * chunks (page_body.cpp writes them). */
enum { REPLY_NO_LENGTH = -1, REPLY_NO_BODY = -2, REPLY_CHUNKED = -3 };

/* A reply head being built (reply.cpp names the steps). text holds the
 * head, and room behind it for a short body sent in the same write. */
struct reply_head {
  struct mg_connection *conn;
  int64_t body_length; /* as given to reply_length; REPLY_NO_LENGTH before */
  int framed;          /* reply_length was called */
  int interim;         /* a 1xx status */
  int length;          /* bytes of text in use */
  char text[REPLY_HEAD_SIZE + FORMAT_BUFFER_SIZE];
};

/* Starts the head with its status line; a final status becomes the
 * request's status_code. */
void reply_start(struct reply_head *head, struct mg_connection *conn, int status,
                 const char *reason);
/* Adds one header line (the line end is added). A line that does not fit
 * whole is left out (and logged): gives 0 then, else 1. */
int reply_header(struct reply_head *head, const char *fmt, ...) ENGINE_PRINTF_LIKE(2, 3);
/* reply_header of "name: value" (value_length bytes), without formatting:
 * the lines every reply carries. */
int reply_field(struct reply_head *head, const char *name, const char *value, size_t value_length);
/* Announces the body: "Content-Length" (REPLY_NO_LENGTH instead ends the
 * connection with the reply, REPLY_CHUNKED names the chunked coding) and
 * "Connection" from the keep-alive rule. */
void reply_length(struct reply_head *head, int64_t body_length);
/* Ends the head in text, for a caller that sends it itself. Gives how many
 * body bytes may follow: the announced length, REPLY_NO_LENGTH (or
 * REPLY_CHUNKED) when none was announced, 0 for a reply to HEAD. */
int64_t reply_end(struct reply_head *head);
/* Ends the head and sends it with the announced body (at most
 * FORMAT_BUFFER_SIZE bytes at body; none when body is null) in one write,
 * counting the body bytes in bytes_sent. Gives 1 when all of it went. */
int reply_send(struct reply_head *head, const void *body);
/* The keep-alive decision: the engine keeps the connection for another request. */
int keep_alive_requested(const struct mg_connection *conn);
/* The layer's decision once the reply is out: the connection stays open. */
int kept_after_reply(const struct mg_connection *conn);
/* True for a HEAD request: its reply is the head alone. */
int is_head_request(const struct mg_connection *conn);
/* The usual reason phrase of a status ("Found" for 302). */
const char *status_reason(int status);
/* A plain-text reply of any status. Final statuses other than 204 and 304
 * carry a body: "Error <status>: <reason>" (also logged) and the formatted
 * detail. The user callback may answer instead (EVENT_HTTP_ERROR). */
void send_status_reply(struct mg_connection *conn, int status, const char *reason, const char *fmt,
                       ...) ENGINE_PRINTF_LIKE(4, 5);
/* send_status_reply with one more header line (without its line end), as
 * the Allow of a 405. */
void send_status_reply_with(struct mg_connection *conn, int status, const char *reason,
                            const char *header, const char *fmt, ...) ENGINE_PRINTF_LIKE(5, 6);
/* A request ended by a failed system call (its errno still set): the error
 * log gets the call, the path and the system's text, the reply only the
 * call and the text, since no reply shows where the server keeps its files. */
void send_system_error(struct mg_connection *conn, int status, const char *reason, const char *call,
                       const char *path);

/* ---- page_body.cpp -------------------------------------------------- */

/* A page being sent whose length is not known before its end. */
struct page_body {
  int chunked; /* its body goes in chunks (conn->chunked_reply) until end_page */
};
/* raw_write's way while conn->chunked_reply is set: len bytes as one chunk.
 * Gives len, or 0 on failure (the connection then ends after the reply). */
int64_t write_chunk(struct mg_connection *conn, const void *data, int64_t len);
/* Ends the head (its header lines written) with the page's framing and
 * sends it. To an HTTP/1.1 client the body then goes in chunks through the
 * connection's writes until end_page; to others (and for HEAD, which gets
 * no body) it goes as it is, and the connection ends with it. Gives 1 when
 * the head went out. */
int begin_page(struct reply_head *head, struct page_body *page);
/* The last chunk, and the connection's own transport again. */
void end_page(struct mg_connection *conn, struct page_body *page);

/* ---- request_vars.cpp ----------------------------------------------- */

/* First header of the record named name (ASCII case ignored), or null. */
const char *find_header(const struct mg_request_info *ri, const char *name);
/* Decodes %XX escapes (and "+" as a blank when asked) into dst, zero-ended
 * within dst_size; gives the length written. dst may be src itself. */
int percent_decode(const char *src, size_t src_len, char *dst, size_t dst_size, int plus_as_blank);

/* ---- path.cpp ------------------------------------------------------- */

/* The fs_* calls answer as the system calls they wrap: 0, or -1 with errno
 * set (those giving a descriptor, stream or entry: it, or -1 or null). An
 * empty path fails as a missing one (ENOENT), one too long for PATH_SIZE
 * with ENAMETOOLONG. */
struct dir_enum;
/* The native form of path: gives its length, 0 (and an empty text) when the
 * path is empty or does not fit. */
size_t to_native_path(const char *path, char native[PATH_SIZE]);
int fs_stat(const char *path, struct file_info *info);
int fs_fstat(int fd, struct file_info *info);
FILE *fs_open(const char *path, const char *mode);
/* Opens path read-only as a descriptor (close-on-exec), or -1. */
int fs_open_fd(const char *path);
int fs_remove(const char *path);
int fs_rename(const char *old_path, const char *new_path);
int fs_mkdir(const char *path);
/* All len bytes into fd, going on after a signal; a write that takes
 * nothing fails with ENOSPC (the disk is full). */
int fs_write_all(int fd, const void *data, size_t len);
struct dir_enum *fs_opendir(const char *path);
const char *fs_readdir(struct dir_enum *dir);
int fs_closedir(struct dir_enum *dir);

/* ---- dispatch.cpp --------------------------------------------------- */

/* The checks of a request that its head alone decides (the URI prepared,
 * authorization): false when it was answered. */
int dispatch_head(struct mg_connection *conn);
/* Serves a request that passed dispatch_head, its body collected. */
void dispatch_request(struct mg_connection *conn);
/* In place on ri->uri: cuts the fragment and the query (into
 * ri->query_string), percent-decodes and removes dot segments. Gives 0 for
 * a target no file may be named by: one that decodes to a control byte or
 * whose ".." climbs above the root. Digest authentication applies it to
 * the uri parameter. */
int prepare_uri(struct mg_request_info *ri);
/* The root for the request's uri; gives the count of uri bytes an alias replaced. */
int resolve_root(const struct mg_connection *conn, const char **root, size_t *root_length);
/* The file path of a URI given by a page (an include's virtual name), by
 * the same preparation and mapping as a request's, so it never leaves the
 * root and its aliases; a name without its leading "/" gets one. False
 * when prepare_uri refuses the name or the path does not fit. */
int map_virtual_path(struct mg_connection *conn, const char *uri, char *path);
int suffix_list_match(const char *path, const char *list);
/* The file path (PATH_SIZE bytes) of the prepared request uri below its root
 * or alias directory; gives 0 when the path did not fit and was cut. */
int map_path(struct mg_connection *conn, char *path);
/* fs_stat of the request's path (map_path), taken once per request: the
 * authorization check and the handler share it. */
int request_path_stat(struct mg_connection *conn, const char *path, struct file_info *info);

/* ---- stat_cache.cpp ------------------------------------------------- */

/* Without inotify or memory the engine runs without kept stats. */
void start_stat_cache(struct mg_context *ctx);
void release_stat_cache(struct mg_context *ctx);
/* Puts the cache's inotify descriptor into a worker's epoll set; 0 on failure. */
int stat_cache_join_set(struct mg_context *ctx, int epoll_fd);
/* 1 when an epoll event's tag is the cache's: its changes are read and
 * the cache emptied before the worker takes another event. */
int stat_cache_event(struct mg_context *ctx, const void *tag);
/* fs_stat of path, kept while nothing on its way changes (for a request
 * whose head_fresh is set; others take a fresh stat). */
int stat_cached(struct mg_connection *conn, const char *path, struct file_info *info);

/* ---- static_files.cpp ----------------------------------------------- */

/* Descriptors of served files kept open (file_cache.cpp). info is a stat
 * of path taken for this request: a kept descriptor is handed out only
 * while it is still the file path names. Gives the descriptor (and sets
 * *kept, null when the descriptor is not kept) or -1 as open does. */
int file_cache_open(struct mg_context *ctx, const char *path, const struct file_info *info,
                    struct cached_file **kept);
void file_cache_close(struct mg_context *ctx, struct cached_file *kept, int fd);
/* The bytes of a kept small file (its whole size in *size), or null. */
const char *file_cache_bytes(const struct cached_file *kept, int64_t *size);
/* A file the engine replaced or removed: its kept descriptor goes at once. */
void file_cache_forget(struct mg_context *ctx, const char *path);
/* Closes the entries past their validity; the accept thread calls it. */
void file_cache_expire(struct mg_context *ctx);
void release_file_cache(struct mg_context *ctx);
void serve_static_file(struct mg_connection *conn, const char *path, const struct file_info *info);
int check_not_modified(const struct mg_connection *conn, const struct file_info *info);
/* The last HTTP date a caller wrote, kept by the caller (a worker writes the
 * same second and the same files many times). */
struct date_text {
  int64_t when;
  int valid;
  char text[32];
};
/* IMF-fixdate in GMT ("Sun, 06 Nov 1994 08:49:37 GMT"), through the cache. */
const char *http_date(struct date_text *cache, int64_t when);
/* A date in any HTTP-date form, read as GMT; text that is no date reads as
 * day 0 of January 2000. */
int64_t parse_http_date(const char *text);
/* Answers 412 and gives true when If-Unmodified-Since names a date before
 * the file's last change. */
int refuse_if_changed(struct mg_connection *conn, const struct file_info *info);
/* The 304 reply: Date, Etag and Last-Modified, no body. */
void send_not_modified(struct mg_connection *conn, const struct file_info *info);
/* "Jan" to "Dec", for HTTP dates and the access log's. */
extern const char *const month_names[12];

/* The part of a file a "Range" header asks for. */
struct byte_range {
  int status; /* 200, 206, or 416 */
  int64_t offset;
  int64_t length;
};

/* The range of a file of size bytes that header (the value, or null) asks for. */
struct byte_range choose_range(const char *header, int64_t size);
/* Copies up to len bytes of source (a pipe) to the client, counting them in
 * bytes_sent. */
void copy_file_body(struct mg_connection *conn, struct mg_connection *source, int64_t len);

/* ---- digest_auth.cpp ------------------------------------------------ */

/* The parameters of an "Authorization: Digest" header; each points into the
 * working copy of the header value, or is null when the header lacks it. */
struct digest_credentials {
  const char *user;
  const char *uri;
  const char *cnonce;
  const char *response;
  const char *qop;
  const char *nc;
  const char *nonce;
};

/* Splits the parameters after "Digest " in place into cred; gives true when
 * a user name is among them. */
int parse_digest_params(char *text, struct digest_credentials *cred);
/* Checks the request's Authorization header against the passwords file
 * open in fp (left open); sets remote_user from the header. */
int verify_against_passwords_file(struct mg_connection *conn, FILE *fp);

int check_authorization(struct mg_connection *conn, const char *path);
void send_auth_challenge(struct mg_connection *conn);
int check_put_delete_authorization(struct mg_connection *conn);

/* ---- dir_listing.cpp ------------------------------------------------ */

void list_directory(struct mg_connection *conn, const char *dir);

/* ---- put_delete.cpp ------------------------------------------------- */

/* Before a PUT's body comes: a long one goes into its target's directory. */
void prepare_put_body(struct mg_connection *conn, const char *path);
void store_put_body(struct mg_connection *conn, const char *path);
/* True for the name of an upload's temporary file (the last component of
 * path), which no request may reach. */
int is_put_temp_name(const char *path);
/* Removes the temporary files that uploads of dead processes left below
 * the document root and its aliases. */
void remove_stale_put_files(struct mg_context *ctx);

/* ---- cgi.cpp -------------------------------------------------------- */

void run_cgi(struct mg_connection *conn, const char *path);

/* ---- ssi.cpp -------------------------------------------------------- */

void serve_ssi_page(struct mg_connection *conn, const char *path);

/* ---- ssl.cpp -------------------------------------------------------- */

extern const struct conn_io tls_io;
int set_ssl_option(struct mg_context *ctx);
/* The server handshake on a connection of the layer, as far as it goes without
 * waiting (the SSL object is made on the first call): 1 done, 0 failed,
 * READ_LATER or WRITE_FIRST for the socket event it waits for. */
int ssl_accept_step(struct mg_context *ctx, struct mg_connection *conn);
/* One read without waiting: a count, 0 at the peer's close, -1 on failure,
 * READ_LATER or WRITE_FIRST. */
int ssl_read_now(void *ssl, void *buf, int len);
/* Bytes the SSL object has decrypted and not handed out. */
int ssl_pending_bytes(void *ssl);
void ssl_free_object(void *ssl);
/* The client handshake for an outbound connection: the peer's certificate
 * must be trusted by the system and name host (null: the peer's address). */
int attach_ssl_client(struct mg_connection *conn, const char *host);
/* Frees the context's SSL server context and its share of the lock table. */
void release_ssl_context(struct mg_context *ctx);

/* ---- sha1.cpp ------------------------------------------------------- */

void sha1_digest(const void *data, size_t len, unsigned char out[20]);

/* ---- websocket_handshake.cpp, websocket.cpp ------------------------- */

/* The epoll set and the wake-up eventfd of the context's WebSocket thread
 * (mg_start; the thread itself starts at the first accept); 0 when they
 * cannot be made. */
int start_websockets(struct mg_context *ctx);
/* Ends the WebSockets still open (their close events come with 1001),
 * frees every record and ends the thread; once no worker runs any more.
 * Does nothing the second time, or when the thread never started. */
void stop_websockets(struct mg_context *ctx);
/* A WebSocket record for conn, whose 101 went out (or is held in its
 * output); 0 without memory. */
int websocket_open(struct mg_connection *conn);
/* Copies the request head (mg_request_info points into the copy from
 * here) and the bytes behind it, the peer's first frames, out of the
 * request buffer; 0 without memory. */
int websocket_keep_request(struct mg_connection *conn);
/* Gives the record to the WebSocket thread. */
void websocket_hand_over(struct mg_connection *conn);
/* Runs conn's WebSocket on the calling thread until it ends, for a
 * transport that never makes it wait (the frame reader's fuzz target):
 * gives the code of the peer's close frame (1005 for one without a code),
 * 0 when none came. The record is freed. */
int websocket_serve_input(struct mg_connection *conn);

/* ---- proxy.cpp ------------------------------------------------------ */

enum { HOST_SIZE = 1025 }; /* host names of targets: 1024 bytes and the zero */

void serve_proxy_request(struct mg_connection *conn);
/* An absolute target ("http://host[:port]/path" or "host[:port]/path"):
 * gives the offset of its path, 0 when it has no host followed by a path. */
int parse_proxy_target(const char *uri, char host[HOST_SIZE], int *port);
/* CONNECT's target, "host:port" and nothing else. */
int parse_tunnel_target(const char *uri, char host[HOST_SIZE], int *port);
/* Sends the client's request head to peer with path in place of the target. */
int send_request_head(struct mg_connection *conn, struct mg_connection *peer, const char *path);

#endif
