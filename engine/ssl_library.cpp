/*
 * ssl_library.cpp: loading OpenSSL at run time. Owns the two function tables,
 * the one-time library initialisation, the process-wide lock table for crypto
 * libraries that still leave locking to the application, and error texts.
 */
#include "ssl_library.h"

#include <dlfcn.h>
#include <pthread.h>

#include <mutex>
#include <new>

#include "internal.h"

struct ssl_function ssl_function_table[SSLF_COUNT + 1] = {
    {"SSL_free", nullptr, 0, nullptr, 0},
    {"SSL_accept", nullptr, 0, nullptr, 0},
    {"SSL_connect", nullptr, 0, nullptr, 0},
    {"SSL_read", nullptr, 0, nullptr, 0},
    {"SSL_write", nullptr, 0, nullptr, 0},
    {"SSL_get_error", nullptr, 0, nullptr, 0},
    {"SSL_set_fd", nullptr, 0, nullptr, 0},
    {"SSL_new", nullptr, 0, nullptr, 0},
    {"SSL_CTX_new", nullptr, 0, nullptr, 0},
    {"SSLv23_server_method", "TLS_server_method", 0, nullptr, 0},
    {"SSL_library_init", "OPENSSL_init_ssl", 0, nullptr, 0},
    {"SSL_CTX_use_PrivateKey_file", nullptr, 0, nullptr, 0},
    {"SSL_CTX_use_certificate_file", nullptr, 0, nullptr, 0},
    {"SSL_CTX_set_default_passwd_cb", nullptr, 0, nullptr, 0},
    {"SSL_CTX_free", nullptr, 0, nullptr, 0},
    {"SSL_load_error_strings", "OPENSSL_init_ssl", 0, nullptr, 0},
    {"SSL_CTX_use_certificate_chain_file", nullptr, 0, nullptr, 0},
    {"SSLv23_client_method", "TLS_client_method", 0, nullptr, 0},
    {"SSL_set_ssl_method", nullptr, 0, nullptr, 0},
    {"SSL_CTX_ctrl", nullptr, 0, nullptr, 0},
    {"SSL_ctrl", nullptr, 0, nullptr, 0},
    {"SSL_set_verify", nullptr, 0, nullptr, 0},
    {"SSL_CTX_set_default_verify_paths", nullptr, 0, nullptr, 0},
    /* Host-name checks came with OpenSSL 1.1; without them outbound SSL is refused. */
    {"SSL_set1_host", nullptr, 1, nullptr, 0},
    /* Held TLS connections: decrypted bytes that no socket event announces. */
    {"SSL_pending", nullptr, 0, nullptr, 0},
    {nullptr, nullptr, 0, nullptr, 0}};

/* The three locking names are gone from libraries that lock internally. */
struct ssl_function crypto_function_table[CRYPTOF_COUNT + 1] = {
    {"CRYPTO_num_locks", nullptr, 1, nullptr, 0},
    {"CRYPTO_set_locking_callback", nullptr, 1, nullptr, 0},
    {"CRYPTO_set_id_callback", nullptr, 1, nullptr, 0},
    {"ERR_get_error", nullptr, 0, nullptr, 0},
    {"ERR_error_string", nullptr, 0, nullptr, 0},
    {"ERR_clear_error", nullptr, 0, nullptr, 0},
    {nullptr, nullptr, 0, nullptr, 0}};

const char *const ssl_library_names[] = {"libssl.so.3", "libssl.so", nullptr};
const char *const crypto_library_names[] = {"libcrypto.so.3", "libcrypto.so", nullptr};

typedef void locking_callback_fn(int mode, int n, const char *file, int line);
typedef unsigned long id_callback_fn(void);

static void lock_callback(int mode, int n, const char *file, int line);
static unsigned long thread_id_callback(void);
static void init_library(void);
static int library_needs_locks(void);

/* Loading happens once per process: the function tables are written under
 * the loader lock and read without a lock by every engine thread afterwards. */
Mutex ssl_loader_lock;
static int libraries_loaded GUARDED_BY(ssl_loader_lock);

/* Lock table shared by every context that uses SSL; it lives while at least
 * one of them does, so stopping one context never pulls locks from another.
 * Set and cleared under the loader lock; the crypto library reads it from
 * lock_callback, which is installed only while the table exists. Its
 * entries are plain std::mutex: the library pairs their lock and unlock
 * calls, which no scope shows to the analysis. */
static std::mutex *lock_table;
static int lock_table_users GUARDED_BY(ssl_loader_lock);

int load_dll(struct mg_context *ctx, const char *const *names, struct ssl_function *table) {
  void *handle = nullptr;
  const char *loaded_name = names[0];
  for (const char *const *name = names; *name != nullptr && handle == nullptr; name++) {
    handle = dlopen(*name, RTLD_NOW | RTLD_LOCAL);
    loaded_name = *name;
  }
  if (handle == nullptr) {
    log_context_error(ctx, "%s: cannot load %s", "load_dll", names[0]);
    return 0;
  }
  /* The library stays loaded for the life of the process. */
  for (struct ssl_function *fp = table; fp->name != nullptr; fp++) {
    fp->address = dlsym(handle, fp->name);
    fp->replaced = 0;
    if (fp->address == nullptr && fp->replacement != nullptr) {
      fp->address = dlsym(handle, fp->replacement);
      fp->replaced = fp->address != nullptr;
    }
    if (fp->address == nullptr && !fp->optional) {
      log_context_error(ctx, "%s: %s: cannot find %s", "load_dll", loaded_name, fp->name);
      return 0;
    }
  }
  return 1;
}

int ssl_library_load(struct mg_context *ctx) {
  MutexLock guard(&ssl_loader_lock);
  if (libraries_loaded) return 1;
  if (!load_dll(ctx, ssl_library_names, ssl_function_table) ||
      !load_dll(ctx, crypto_library_names, crypto_function_table)) {
    return 0;
  }
  init_library();
  libraries_loaded = 1;
  return 1;
}

/* Newer libraries replace the two classic set-up calls with one call taking
 * option bits. */
static void init_library(void) {
  typedef int init_ssl_fn(uint64_t opts, const void *settings);
  if (ssl_function_table[SSLF_SSL_library_init].replaced) {
    ssl_entry<init_ssl_fn>(SSLF_SSL_library_init)(0, nullptr);
  } else {
    ssl_entry<int()>(SSLF_SSL_library_init)();
  }
  if (ssl_function_table[SSLF_SSL_load_error_strings].replaced) {
    ssl_entry<init_ssl_fn>(SSLF_SSL_load_error_strings)(
        DL_OPENSSL_INIT_LOAD_SSL_STRINGS | DL_OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  } else {
    ssl_entry<void()>(SSLF_SSL_load_error_strings)();
  }
}

static int library_needs_locks(void) {
  return crypto_function_table[CRYPTOF_CRYPTO_num_locks].address != nullptr &&
         crypto_function_table[CRYPTOF_CRYPTO_set_locking_callback].address != nullptr &&
         crypto_function_table[CRYPTOF_CRYPTO_set_id_callback].address != nullptr;
}

int ssl_locks_acquire(struct mg_context *ctx) {
  MutexLock guard(&ssl_loader_lock);
  if (lock_table_users == 0 && library_needs_locks()) {
    int count = crypto_entry<int()>(CRYPTOF_CRYPTO_num_locks)();
    lock_table = count > 0 ? new (std::nothrow) std::mutex[count] : nullptr;
    if (lock_table == nullptr) {
      log_context_error(ctx, "%s: cannot allocate mutexes: %s", "set_ssl_option", ssl_error_text());
      return 0;
    }
    crypto_entry<void(locking_callback_fn *)>(CRYPTOF_CRYPTO_set_locking_callback)(lock_callback);
    crypto_entry<void(id_callback_fn *)>(CRYPTOF_CRYPTO_set_id_callback)(thread_id_callback);
  }
  lock_table_users++;
  return 1;
}

void ssl_locks_release(void) {
  MutexLock guard(&ssl_loader_lock);
  if (lock_table_users == 0 || --lock_table_users > 0) return;
  if (lock_table != nullptr) {
    crypto_entry<void(locking_callback_fn *)>(CRYPTOF_CRYPTO_set_locking_callback)(nullptr);
    crypto_entry<void(id_callback_fn *)>(CRYPTOF_CRYPTO_set_id_callback)(nullptr);
    delete[] lock_table;
    lock_table = nullptr;
  }
}

static void lock_callback(int mode, int n, const char *, int) {
  if (mode & DL_CRYPTO_LOCK) {
    lock_table[n].lock();
  } else {
    lock_table[n].unlock();
  }
}

static unsigned long thread_id_callback(void) { return static_cast<unsigned long>(pthread_self()); }

/* A per-thread buffer: the library's own static one would be shared by every
 * thread that reports an error. */
const char *ssl_error_text(void) {
  static thread_local char text[256];
  unsigned long err = dl_ERR_get_error();
  if (err == 0) return "";
  return dl_ERR_error_string(err, text);
}
