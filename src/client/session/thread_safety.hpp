// Locks that clang's thread-safety analysis (-Wthread-safety) can check: a field marked
// GUARDED_BY(mu) may only be touched with mu held, a function marked REQUIRES(mu) only called with
// it held. Under other compilers the attributes are empty and the types are plain std::mutex
// wrappers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LDAPC_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LDAPC_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LDAPC_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LDAPC_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LDAPC_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) LDAPC_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) LDAPC_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LDAPC_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LDAPC_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LDAPC_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LDAPC_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS LDAPC_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace ldapc {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
    friend class UniqueLock;
    std::mutex mu_;
};

// Holds the lock for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
};

// Holds the lock for its scope, but may let it go and take it again inside it (around a blocking
// step), and is what CondVar waits with. Released at the end of the scope only if held then.
// The analysis does not follow a UniqueLock passed by reference: a function that is called with
// the lock held (REQUIRES(mu)) and lets it go for a while calls mu.unlock() and mu.lock() itself.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
    ~UniqueLock() RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lk_.lock(); }
    void unlock() RELEASE() { lk_.unlock(); }

private:
    friend class CondVar;
    std::unique_lock<std::mutex> lk_;
};

// A condition variable over Mutex. The waits take the lock back before they return, so to the
// analysis the lock is held throughout.
class CondVar {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(UniqueLock& lk) { cv_.wait(lk.lk_); }
    template <class Clock, class Duration>
    std::cv_status wait_until(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& until) {
        return cv_.wait_until(lk.lk_, until);
    }
    template <class Rep, class Period>
    std::cv_status wait_for(UniqueLock& lk, const std::chrono::duration<Rep, Period>& span) {
        return cv_.wait_for(lk.lk_, span);
    }

private:
    std::condition_variable cv_;
};

}  // namespace ldapc
