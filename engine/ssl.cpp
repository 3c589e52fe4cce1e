/*
 * ssl.cpp: TLS for the engine. Owns the SSL server context of an engine
 * context (certificate, key and chain), the handshakes that attach an SSL
 * object to a connection, and the TLS transport that then carries its bytes.
 * The library itself is loaded by ssl_library.cpp.
 */
#include <arpa/inet.h>
#include <poll.h>

#include "internal.h"
#include "ssl_library.h"

/* The library's SSL_get_error codes that matter here. */
enum { DL_SSL_ERROR_WANT_READ = 2, DL_SSL_ERROR_WANT_WRITE = 3, DL_SSL_ERROR_ZERO_RETURN = 6 };
/* What to do after an SSL call failed. */
enum ssl_outcome { SSL_RETRY, SSL_FAILED, SSL_CLOSED };

static int load_server_files(struct mg_context *ctx, SSL_CTX *server);
static int tls_read(struct mg_connection *conn, void *buf, int len);
static int tls_write(struct mg_connection *conn, const void *buf, int len);
static void tls_close(struct mg_connection *conn);
static int tls_read_now(struct mg_connection *conn, void *buf, int len);
static int tls_write_now(struct mg_connection *conn, const void *buf, int len, int more);
static enum ssl_outcome after_failure(struct mg_connection *conn, int result, int *stalls);
static SSL *new_ssl(struct mg_context *ctx, int fd);
static int wanted_event(SSL *ssl, int result);
static int expect_peer(SSL *ssl, const char *host);

const struct conn_io tls_io = {tls_read,     tls_write,     tls_close,
                               tls_read_now, tls_write_now, nullptr};

int set_ssl_option(struct mg_context *ctx) {
  if (ctx->option_values[SSL_CERTIFICATE] == nullptr) return 1;
  if (!ssl_library_load(ctx)) return 0;
  /* Errors left from earlier work on this thread would be reported as ours. */
  dl_ERR_clear_error();
  SSL_CTX *server = dl_SSL_CTX_new(dl_SSLv23_server_method());
  if (server == nullptr) {
    /* The start goes on; "s" ports then fail for want of a server context. */
    log_context_error(ctx, "SSL_CTX_new error: %s", ssl_error_text());
    return 1;
  }
  /* The library negotiates the version (TLS 1.2 or 1.3); the floor holds
   * whatever the system's OpenSSL configuration would allow. */
  dl_SSL_CTX_ctrl(server, DL_SSL_CTRL_SET_MIN_PROTO_VERSION, DL_TLS1_2_VERSION, nullptr);
  if (ctx->callback != nullptr) {
    ctx->callback(EVENT_SSL_INIT, static_cast<struct mg_connection *>(static_cast<void *>(server)),
                  nullptr);
  }
  if (!load_server_files(ctx, server) || !ssl_locks_acquire(ctx)) {
    dl_SSL_CTX_free(server);
    return 0;
  }
  /* Outbound connections check their peer against the system's trust store. */
  dl_SSL_CTX_set_default_verify_paths(server);
  dl_ERR_clear_error();
  ctx->ssl_context = server;
  return 1;
}

/* The certificate file holds the key too; the chain file, when given, starts
 * with the same certificate, followed by its issuers. */
static int load_server_files(struct mg_context *ctx, SSL_CTX *server) {
  const char *pem = ctx->option_values[SSL_CERTIFICATE];
  const char *chain = ctx->option_values[SSL_CHAIN_FILE];
  const char *failed = nullptr;
  if (dl_SSL_CTX_use_certificate_file(server, pem, DL_SSL_FILETYPE_PEM) != 1 ||
      dl_SSL_CTX_use_PrivateKey_file(server, pem, DL_SSL_FILETYPE_PEM) != 1) {
    failed = pem;
  } else if (chain != nullptr && dl_SSL_CTX_use_certificate_chain_file(server, chain) != 1) {
    failed = chain;
  }
  if (failed == nullptr) return 1;
  log_context_error(ctx, "%s: cannot open %s: %s", "set_ssl_option", failed, ssl_error_text());
  return 0;
}

/* Only contexts that hold a server context took a share of the lock table. */
void release_ssl_context(struct mg_context *ctx) {
  if (ctx->ssl_context == nullptr) return;
  dl_SSL_CTX_free(static_cast<SSL_CTX *>(ctx->ssl_context));
  ctx->ssl_context = nullptr;
  ssl_locks_release();
}

/* An SSL object on fd: partial writes, so that a write returns once a
 * record has gone, as a socket write returns a part (the progress the write
 * deadlines look for); a write repeated after WRITE_FIRST may come from
 * another place (the connection's output grows and moves). Null on
 * failure. */
static SSL *new_ssl(struct mg_context *ctx, int fd) {
  if (ctx->ssl_context == nullptr) return nullptr;
  SSL *ssl = dl_SSL_new(static_cast<SSL_CTX *>(ctx->ssl_context));
  if (ssl == nullptr) return nullptr;
  dl_SSL_ctrl(ssl, DL_SSL_CTRL_MODE,
              DL_SSL_MODE_ENABLE_PARTIAL_WRITE | DL_SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  if (dl_SSL_set_fd(ssl, fd) != 1) {
    dl_SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

/* After an SSL call on a non-blocking socket gave result <= 0: READ_LATER or
 * WRITE_FIRST when it waits for the socket, 0 at the peer's close notice,
 * else -1. Clears the thread's error queue, which must be empty before the
 * next SSL call for its result to be read. */
static int wanted_event(SSL *ssl, int result) {
  int err = dl_SSL_get_error(ssl, result);
  dl_ERR_clear_error();
  if (err == DL_SSL_ERROR_WANT_READ) return READ_LATER;
  if (err == DL_SSL_ERROR_WANT_WRITE) return WRITE_FIRST;
  return err == DL_SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

int ssl_accept_step(struct mg_context *ctx, struct mg_connection *conn) {
  if (conn->ssl == nullptr && (conn->ssl = new_ssl(ctx, conn->client.handle)) == nullptr) return 0;
  SSL *ssl = static_cast<SSL *>(conn->ssl);
  int result = dl_SSL_accept(ssl);
  if (result == 1) return 1;
  int wanted = wanted_event(ssl, result);
  return wanted < -1 ? wanted : 0;
}

int ssl_read_now(void *ssl, void *buf, int len) {
  int n = dl_SSL_read(static_cast<SSL *>(ssl), buf, len);
  return n > 0 ? n : wanted_event(static_cast<SSL *>(ssl), n);
}

int ssl_pending_bytes(void *ssl) { return dl_SSL_pending(static_cast<SSL *>(ssl)); }

void ssl_free_object(void *ssl) { dl_SSL_free(static_cast<SSL *>(ssl)); }

/* The client handshake that expects a certificate for host (null: the
 * peer's address). On failure the SSL object stays with the connection and
 * goes when the connection ends. */
int attach_ssl_client(struct mg_connection *conn, const char *host) {
  char address[INET_ADDRSTRLEN] = "";
  if (host == nullptr) {
    inet_ntop(AF_INET, &conn->client.remote_address.sin.sin_addr, address, sizeof address);
    host = address;
  }
  SSL *ssl = new_ssl(conn->context, conn->client.handle);
  conn->ssl = ssl;
  if (ssl == nullptr) return 0;
  conn->io = &tls_io;
  if (!expect_peer(ssl, host)) return 0;
  int stalls = 0;
  for (;;) {
    int result = dl_SSL_connect(ssl);
    if (result == 1) return 1;
    if (after_failure(conn, result, &stalls) != SSL_RETRY) return 0;
  }
}

/* The client side: the client method, the peer's certificate checked against
 * the trust store and host, and host sent as the server name. */
static int expect_peer(SSL *ssl, const char *host) {
  if (ssl_function_table[SSLF_SSL_set1_host].address == nullptr) return 0;
  if (dl_SSL_set_ssl_method(ssl, dl_SSLv23_client_method()) != 1) return 0;
  dl_SSL_set_verify(ssl, DL_SSL_VERIFY_PEER);
  if (dl_SSL_set1_host(ssl, host) != 1) return 0;
  in_addr numeric;
  if (inet_pton(AF_INET, host, &numeric) != 1) {
    /* Server names are host names only, never addresses. */
    dl_SSL_ctrl(ssl, DL_SSL_CTRL_SET_TLSEXT_HOSTNAME, DL_TLSEXT_NAMETYPE_host_name,
                const_cast<char *>(host));
  }
  return 1;
}

/* After an SSL call of the transport gave result <= 0: a call that waits
 * for the socket is repeated once wait_for_socket agrees. */
static enum ssl_outcome after_failure(struct mg_connection *conn, int result, int *stalls) {
  int wanted = wanted_event(static_cast<SSL *>(conn->ssl), result);
  if (wanted == 0) return SSL_CLOSED;
  if (wanted == -1) return SSL_FAILED;
  return wait_for_socket(conn, wanted == READ_LATER ? POLLIN : POLLOUT, stalls) ? SSL_RETRY
                                                                                : SSL_FAILED;
}

/* ---- the TLS transport ---------------------------------------------- */

static int tls_read(struct mg_connection *conn, void *buf, int len) {
  int stalls = 0;
  for (;;) {
    int n = dl_SSL_read(static_cast<SSL *>(conn->ssl), buf, len);
    if (n > 0) return n;
    enum ssl_outcome outcome = after_failure(conn, n, &stalls);
    if (outcome != SSL_RETRY) return outcome == SSL_CLOSED ? 0 : -1;
  }
}

static int tls_write(struct mg_connection *conn, const void *buf, int len) {
  int stalls = 0;
  for (;;) {
    int n = dl_SSL_write(static_cast<SSL *>(conn->ssl), buf, len);
    if (n > 0 || after_failure(conn, n, &stalls) != SSL_RETRY) return n;
  }
}

static int tls_read_now(struct mg_connection *conn, void *buf, int len) {
  return ssl_read_now(conn->ssl, buf, len);
}

/* TLS records are sealed as they are written: there is nothing to hold back,
 * so `more` is not used. */
static int tls_write_now(struct mg_connection *conn, const void *buf, int len, int) {
  SSL *ssl = static_cast<SSL *>(conn->ssl);
  int n = dl_SSL_write(ssl, buf, len);
  if (n > 0) return n;
  int wanted = wanted_event(ssl, n);
  return wanted < -1 ? wanted : -1;
}

/* No close-notify alert is sent: the socket is closed right after. */
static void tls_close(struct mg_connection *conn) {
  if (conn->ssl != nullptr) dl_SSL_free(static_cast<SSL *>(conn->ssl));
  conn->ssl = nullptr;
}
