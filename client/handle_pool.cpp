/*
 * handle_pool.cpp: easy handles kept between requests, so that a request
 * reuses the open connections (and TLS sessions) of the ones before it.
 *
 * An easy handle keeps its connection cache across curl_easy_reset, and a
 * handle may move between threads as long as one thread uses it at a time.
 * So a request takes the most recently used idle handle (the one most likely
 * to hold a connection to the same server), and gives it back reset when it
 * ends. Concurrent requests hold different handles, each with connections
 * of its own; libcurl's shared connection cache is not used, since it is not
 * safe between concurrent threads. Handles with the cookie engine and
 * handles without it are kept apart: a reset handle still has its cookies.
 */
#include <vector>

#include "http_client.h"
#include "locks.h"

/* At most as many idle handles as the host has worker threads. */
static const size_t kMaxIdleHandles = 64;
/* A handle idle for longer holds connections that servers have long closed
 * (their usual keep-alive time-outs are 5 to 75 seconds). */
static const double kMaxIdleSeconds = 90;

namespace {
struct IdleHandle {
  CURL *easy;
  double since;
};

struct Pool {
  Mutex lock;
  std::vector<IdleHandle> idle[2] GUARDED_BY(lock); /* [1]: with the cookie engine */
};
} // namespace

/* Never destroyed: a worker may still give a handle back while the process
 * exits. */
static Pool *the_pool(void) {
  static Pool *pool = new Pool();
  return pool;
}

/* The idle handles with the cookie engine (cookies set) or without it. */
static std::vector<IdleHandle> &idle_list(Pool *pool, int cookies) REQUIRES(pool->lock) {
  return pool->idle[cookies ? 1 : 0];
}

/* Takes the handles of the list that have been idle too long out into
 * `expired`; the oldest are at the front. */
static void take_expired(Pool *pool, int cookies, double now, std::vector<CURL *> &expired)
    REQUIRES(pool->lock) {
  std::vector<IdleHandle> &list = idle_list(pool, cookies);
  size_t n = 0;
  while (n < list.size() && now - list[n].since > kMaxIdleSeconds) n++;
  expired.reserve(expired.size() + n); /* the one step that may throw */
  for (size_t i = 0; i < n; i++) expired.push_back(list[i].easy);
  list.erase(list.begin(), list.begin() + (long)n);
}

/* Cleans up handles outside the lock: closing a TLS connection writes. */
static void cleanup_all(const std::vector<CURL *> &handles) {
  for (CURL *easy : handles) curl_easy_cleanup(easy);
}

CURL *handle_pool_take(int cookies) {
  Pool *pool = the_pool();
  CURL *easy = nullptr;
  std::vector<CURL *> expired;
  try {
    MutexLock guard(&pool->lock);
    std::vector<IdleHandle> &list = idle_list(pool, cookies);
    take_expired(pool, cookies, client_seconds_now(), expired);
    if (!list.empty()) {
      easy = list.back().easy;
      list.pop_back();
    }
  } catch (...) {
    /* A vector that could not grow: the request makes a new handle. */
  }
  cleanup_all(expired);
  if (!easy) easy = curl_easy_init();
  /* A reset keeps the share; attaching again is cheap and sure. */
  if (easy && cookies) cookie_store_attach(easy);
  return easy;
}

void handle_pool_give_back(CURL *easy, int cookies) {
  if (!easy) return;
  curl_easy_reset(easy);
  Pool *pool = the_pool();
  std::vector<CURL *> expired;
  try {
    MutexLock guard(&pool->lock);
    std::vector<IdleHandle> &list = idle_list(pool, cookies);
    double now = client_seconds_now();
    take_expired(pool, cookies, now, expired);
    if (list.size() < kMaxIdleHandles) {
      list.push_back(IdleHandle{easy, now});
      easy = nullptr;
    }
  } catch (...) {
  }
  cleanup_all(expired);
  if (easy) curl_easy_cleanup(easy);
}
