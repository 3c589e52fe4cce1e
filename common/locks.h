/*
 * locks.h: a mutex, its scoped holder and a condition variable that clang's
 * thread-safety analysis understands, shared by the engine, the host and the
 * client. libstdc++'s std::mutex carries no capability attributes, so a
 * field marked GUARDED_BY one of them would go unchecked; these thin
 * wrappers carry them.
 * Under clang the build turns -Wthread-safety into errors: touching a
 * guarded field without its lock, or calling a REQUIRES function without it,
 * does not compile. Other compilers see the attributes as nothing.
 *
 * A predicate wait is written as a loop in the caller
 * (while (!ready) cv.wait(&mu);), so that the analysis sees the guarded
 * reads happen under the lock; a lambda handed to std::condition_variable
 * would hide them.
 */
#ifndef NET_CLIENT_COMMON_LOCKS_H
#define NET_CLIENT_COMMON_LOCKS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) THREAD_ANNOTATION(guarded_by(lock))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

private:
  friend class CondVar;
  std::mutex m_;
};

/* Holds the mutex for the rest of the scope. */
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex *m) ACQUIRE(m) : m_(m) { m_->lock(); }
  ~MutexLock() RELEASE() { m_->unlock(); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

private:
  Mutex *const m_;
};

/* The steady-clock time a number of seconds from now, for wait_until. */
inline std::chrono::steady_clock::time_point deadline_after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

class CondVar {
public:
  CondVar() = default;
  CondVar(const CondVar &) = delete;
  CondVar &operator=(const CondVar &) = delete;
  /* Releases m while it waits and holds it again on return, which may be
   * spurious: callers wait in a loop on their condition. */
  void wait(Mutex *m) REQUIRES(m) {
    std::unique_lock<std::mutex> held(m->m_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  /* As wait, up to the deadline: false once it has passed. */
  bool wait_until(Mutex *m, std::chrono::steady_clock::time_point deadline) REQUIRES(m) {
    std::unique_lock<std::mutex> held(m->m_, std::adopt_lock);
    bool in_time = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return in_time;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

private:
  std::condition_variable cv_;
};

#endif
