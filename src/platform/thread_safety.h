// The locking rules as the compiler checks them: Clang's thread-safety analysis reads these
// marks (the build of the thread-safety preset turns its warnings into errors); every other
// compiler sees nothing. A member GUARDED_BY a lock is touched only while the lock is held, a
// function that REQUIRES it is called only under it, one that EXCLUDES it never under it.
// The analysis follows the locks of this header alone: std::lock_guard on a std::mutex is
// invisible to it, so the plug-in's locks are these.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TOLVEX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TOLVEX_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) TOLVEX_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY TOLVEX_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(lock) TOLVEX_THREAD_ATTRIBUTE(guarded_by(lock))
#define PT_GUARDED_BY(lock) TOLVEX_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define REQUIRES(...) TOLVEX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TOLVEX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TOLVEX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOLVEX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace tolvex {

// A std::mutex the analysis knows. `native()` is for a condition variable's wait, which gives
// the lock back and takes it again before it returns: held before, held after.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// A std::recursive_mutex the analysis knows. It checks that the lock is held where it must
// be; taking it again where it is held already is this lock's purpose and is not flagged
// across functions.
class CAPABILITY("mutex") RecursiveMutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

// Holds a lock for its scope.
template <typename Lock>
class SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~LockGuard() RELEASE() { lock_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    Lock& lock_;
};

// Holds a Mutex for its scope, and lends it to a condition variable's waits.
class SCOPED_CAPABILITY WaitableLock {
  public:
    explicit WaitableLock(Mutex& lock) ACQUIRE(lock) : lock_(lock.native()) {}
    ~WaitableLock() RELEASE() {}
    WaitableLock(const WaitableLock&) = delete;
    WaitableLock& operator=(const WaitableLock&) = delete;

    // Gives the lock back for a while, and takes it again.
    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }
    std::unique_lock<std::mutex>& forWait() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace tolvex
