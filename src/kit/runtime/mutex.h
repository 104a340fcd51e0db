// A mutex the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) proves that data marked GUARDED_BY(mu) is only touched
// with mu held, and that functions marked REQUIRES(mu) are only called so.
// Under other compilers the annotations are empty and the types are plain
// std::mutex / std::shared_mutex wrappers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define AGENT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AGENT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) AGENT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY AGENT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) AGENT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) AGENT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) AGENT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) AGENT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) AGENT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) AGENT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) AGENT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) AGENT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) AGENT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) AGENT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) AGENT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) AGENT_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS AGENT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace runtime {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The standard names, so std::condition_variable_any can release and
  // retake the mutex while it waits.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on cv until pred() holds; the mutex is released while waiting and
  // held whenever pred runs. The analysis does not follow the mutex into a
  // lambda: write the predicate as [&]() REQUIRES(mu) { ... }.
  template <typename Pred>
  void Wait(std::condition_variable_any& cv, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(mu_, pred);
  }
  // As Wait, up to a deadline; returns pred() at the end.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(mu_, deadline, pred);
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(std::condition_variable_any& cv, const std::chrono::duration<Rep, Period>& timeout,
               Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(mu_, timeout, pred);
  }

 private:
  Mutex& mu_;
};

// A reader-writer mutex: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace runtime
