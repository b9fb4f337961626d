#pragma once

#include <condition_variable>
#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety, in the clang build): a field marked
// GUARDED_BY(m) may be touched only with `m` held, a function marked REQUIRES(m) only be called
// with it held, EXCLUDES(m) only without. Other compilers ignore the marks.
#if defined(__clang__)
#define TAVREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TAVREL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TAVREL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TAVREL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TAVREL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TAVREL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) TAVREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVREL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAVREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVREL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

namespace tavrel::utils {

// std::mutex, marked for the analysis.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Holds a Mutex for its scope and lets a condition variable wait on it (std::unique_lock). A
// wait releases the mutex and takes it again before it returns, so for the analysis the mutex is
// held throughout.
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    // For std::condition_variable's waits.
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace tavrel::utils
