/*
 * ssl_library.h: the OpenSSL entry points the engine calls, loaded at run time.
 * The engine never links libssl or libcrypto: load_dll fills two {name, address}
 * tables by name, and the typed dl_ wrappers below call through them. The types
 * are opaque and the constants are the libraries' own values, so no OpenSSL
 * header is needed.
 */
#ifndef NET_CLIENT_ENGINE_SSL_LIBRARY_H
#define NET_CLIENT_ENGINE_SSL_LIBRARY_H

#include <stdint.h>

#include "locks.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;

/* One row of a function table. The table ends with a row whose name is null. */
struct ssl_function {
  const char *name;        /* looked up first */
  const char *replacement; /* newer name for the same job, tried when `name` is missing; or null */
  int optional;  /* 1: a missing function leaves `address` null instead of failing the load */
  void *address; /* filled by load_dll */
  int replaced;  /* 1 when `address` belongs to `replacement` (which may take other arguments) */
};

/* Row numbers of ssl_function_table, in table order. */
enum ssl_function_id {
  SSLF_SSL_free,
  SSLF_SSL_accept,
  SSLF_SSL_connect,
  SSLF_SSL_read,
  SSLF_SSL_write,
  SSLF_SSL_get_error,
  SSLF_SSL_set_fd,
  SSLF_SSL_new,
  SSLF_SSL_CTX_new,
  SSLF_SSLv23_server_method,
  SSLF_SSL_library_init,
  SSLF_SSL_CTX_use_PrivateKey_file,
  SSLF_SSL_CTX_use_certificate_file,
  SSLF_SSL_CTX_set_default_passwd_cb,
  SSLF_SSL_CTX_free,
  SSLF_SSL_load_error_strings,
  SSLF_SSL_CTX_use_certificate_chain_file,
  /* Beyond the classic set: protocol floor and checked client handshakes. */
  SSLF_SSLv23_client_method,
  SSLF_SSL_set_ssl_method,
  SSLF_SSL_CTX_ctrl,
  SSLF_SSL_ctrl,
  SSLF_SSL_set_verify,
  SSLF_SSL_CTX_set_default_verify_paths,
  SSLF_SSL_set1_host,
  SSLF_SSL_pending,
  SSLF_COUNT
};

/* Row numbers of crypto_function_table, in table order. */
enum crypto_function_id {
  CRYPTOF_CRYPTO_num_locks,
  CRYPTOF_CRYPTO_set_locking_callback,
  CRYPTOF_CRYPTO_set_id_callback,
  CRYPTOF_ERR_get_error,
  CRYPTOF_ERR_error_string,
  CRYPTOF_ERR_clear_error,
  CRYPTOF_COUNT
};

extern struct ssl_function ssl_function_table[SSLF_COUNT + 1];
extern struct ssl_function crypto_function_table[CRYPTOF_COUNT + 1];

/* File names of the two libraries, the versioned name first. */
extern const char *const ssl_library_names[];
extern const char *const crypto_library_names[];

/* The libraries' own constants. */
enum {
  DL_SSL_FILETYPE_PEM = 1,
  DL_SSL_VERIFY_PEER = 0x01,
  DL_SSL_CTRL_SET_TLSEXT_HOSTNAME = 55,
  DL_TLSEXT_NAMETYPE_host_name = 0,
  DL_SSL_CTRL_SET_MIN_PROTO_VERSION = 123,
  DL_SSL_CTRL_MODE = 33,
  DL_SSL_MODE_ENABLE_PARTIAL_WRITE = 0x1,
  DL_SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER = 0x2,
  DL_TLS1_2_VERSION = 0x0303,
  DL_CRYPTO_LOCK = 1
};
#define DL_OPENSSL_INIT_LOAD_CRYPTO_STRINGS UINT64_C(0x00000002)
#define DL_OPENSSL_INIT_LOAD_SSL_STRINGS UINT64_C(0x00200000)

template <typename F> inline F *ssl_entry(int id) {
  return reinterpret_cast<F *>(ssl_function_table[id].address);
}
template <typename F> inline F *crypto_entry(int id) {
  return reinterpret_cast<F *>(crypto_function_table[id].address);
}

/* Typed calls through the tables. Only valid after a successful load. */
inline void dl_SSL_free(SSL *s) { ssl_entry<void(SSL *)>(SSLF_SSL_free)(s); }
inline int dl_SSL_accept(SSL *s) { return ssl_entry<int(SSL *)>(SSLF_SSL_accept)(s); }
inline int dl_SSL_connect(SSL *s) { return ssl_entry<int(SSL *)>(SSLF_SSL_connect)(s); }
inline int dl_SSL_read(SSL *s, void *buf, int n) {
  return ssl_entry<int(SSL *, void *, int)>(SSLF_SSL_read)(s, buf, n);
}
inline int dl_SSL_write(SSL *s, const void *buf, int n) {
  return ssl_entry<int(SSL *, const void *, int)>(SSLF_SSL_write)(s, buf, n);
}
inline int dl_SSL_pending(const SSL *s) { return ssl_entry<int(const SSL *)>(SSLF_SSL_pending)(s); }
inline int dl_SSL_get_error(const SSL *s, int result) {
  return ssl_entry<int(const SSL *, int)>(SSLF_SSL_get_error)(s, result);
}
inline int dl_SSL_set_fd(SSL *s, int fd) {
  return ssl_entry<int(SSL *, int)>(SSLF_SSL_set_fd)(s, fd);
}
inline SSL *dl_SSL_new(SSL_CTX *c) { return ssl_entry<SSL *(SSL_CTX *)>(SSLF_SSL_new)(c); }
inline SSL_CTX *dl_SSL_CTX_new(const SSL_METHOD *m) {
  return ssl_entry<SSL_CTX *(const SSL_METHOD *)>(SSLF_SSL_CTX_new)(m);
}
inline const SSL_METHOD *dl_SSLv23_server_method() {
  return ssl_entry<const SSL_METHOD *()>(SSLF_SSLv23_server_method)();
}
inline const SSL_METHOD *dl_SSLv23_client_method() {
  return ssl_entry<const SSL_METHOD *()>(SSLF_SSLv23_client_method)();
}
inline int dl_SSL_CTX_use_PrivateKey_file(SSL_CTX *c, const char *file, int type) {
  return ssl_entry<int(SSL_CTX *, const char *, int)>(SSLF_SSL_CTX_use_PrivateKey_file)(c, file,
                                                                                        type);
}
inline int dl_SSL_CTX_use_certificate_file(SSL_CTX *c, const char *file, int type) {
  return ssl_entry<int(SSL_CTX *, const char *, int)>(SSLF_SSL_CTX_use_certificate_file)(c, file,
                                                                                         type);
}
inline int dl_SSL_CTX_use_certificate_chain_file(SSL_CTX *c, const char *file) {
  return ssl_entry<int(SSL_CTX *, const char *)>(SSLF_SSL_CTX_use_certificate_chain_file)(c, file);
}
inline void dl_SSL_CTX_free(SSL_CTX *c) { ssl_entry<void(SSL_CTX *)>(SSLF_SSL_CTX_free)(c); }
inline int dl_SSL_set_ssl_method(SSL *s, const SSL_METHOD *m) {
  return ssl_entry<int(SSL *, const SSL_METHOD *)>(SSLF_SSL_set_ssl_method)(s, m);
}
inline long dl_SSL_CTX_ctrl(SSL_CTX *c, int cmd, long larg, void *parg) {
  return ssl_entry<long(SSL_CTX *, int, long, void *)>(SSLF_SSL_CTX_ctrl)(c, cmd, larg, parg);
}
inline long dl_SSL_ctrl(SSL *s, int cmd, long larg, void *parg) {
  return ssl_entry<long(SSL *, int, long, void *)>(SSLF_SSL_ctrl)(s, cmd, larg, parg);
}
inline void dl_SSL_set_verify(SSL *s, int mode) {
  ssl_entry<void(SSL *, int, void *)>(SSLF_SSL_set_verify)(s, mode, nullptr);
}
inline int dl_SSL_CTX_set_default_verify_paths(SSL_CTX *c) {
  return ssl_entry<int(SSL_CTX *)>(SSLF_SSL_CTX_set_default_verify_paths)(c);
}
inline int dl_SSL_set1_host(SSL *s, const char *host) {
  return ssl_entry<int(SSL *, const char *)>(SSLF_SSL_set1_host)(s, host);
}
inline unsigned long dl_ERR_get_error() {
  return crypto_entry<unsigned long()>(CRYPTOF_ERR_get_error)();
}
inline char *dl_ERR_error_string(unsigned long e, char *buf) {
  return crypto_entry<char *(unsigned long, char *)>(CRYPTOF_ERR_error_string)(e, buf);
}
inline void dl_ERR_clear_error() { crypto_entry<void()>(CRYPTOF_ERR_clear_error)(); }

struct mg_context;

/* Guards loading the libraries and the process-wide lock table. */
extern Mutex ssl_loader_lock;

/* Loads one library (trying each of the null-ended `names` in turn) and fills
 * `table` by name. A failure is logged through the context's message record
 * ("load_dll" messages) and gives 0. */
int load_dll(struct mg_context *ctx, const char *const *names, struct ssl_function *table)
    REQUIRES(ssl_loader_lock);

/* Loads both libraries once per process and initialises them. 1 on success;
 * later calls reuse the filled tables. Thread-safe. */
int ssl_library_load(struct mg_context *ctx) EXCLUDES(ssl_loader_lock);

/* Installs the crypto library's locking callbacks when the library needs them
 * (libraries without CRYPTO_num_locks lock internally) and counts the context
 * as a user of the process-wide lock table. 1 on success, 0 when the table
 * cannot be allocated (logged). Every success is paired with ssl_locks_release. */
int ssl_locks_acquire(struct mg_context *ctx) EXCLUDES(ssl_loader_lock);
void ssl_locks_release(void) EXCLUDES(ssl_loader_lock);

/* The library's text for the oldest error of this thread's error queue, or "".
 * The text lives in a per-thread buffer until the next call on the same thread. */
const char *ssl_error_text(void);

#endif
