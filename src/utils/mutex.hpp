#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define REQUIRES_SHARED(...) TAVREL_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVREL_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVREL_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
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

// std::shared_mutex, marked for the analysis: readers share it, a writer holds it alone.
class CAPABILITY("shared mutex") SharedMutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

  private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex alone for its scope.
class SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    SharedMutex& mutex_;
};

// Shares a SharedMutex with other readers for its scope.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    SharedMutex& mutex_;
};

}  // namespace tavrel::utils
