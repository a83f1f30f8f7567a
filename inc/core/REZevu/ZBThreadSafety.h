// Lock contracts the compiler checks: clang's thread-safety attributes behind
// ZB_* macros, so a build with -Wthread-safety proves that guarded members
// are touched only with their lock held. Other compilers see empty macros.
// Declarations only; usable from any thread.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define ZB_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef ZB_THREAD_ANNOTATION
#define ZB_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define ZB_CAPABILITY(x) ZB_THREAD_ANNOTATION(capability(x))
// A class that holds a lock for its lifetime (a guard).
#define ZB_SCOPED_CAPABILITY ZB_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define ZB_GUARDED_BY(x) ZB_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define ZB_PT_GUARDED_BY(x) ZB_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller must hold the lock(s).
#define ZB_REQUIRES(...) ZB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define ZB_ACQUIRE(...) ZB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function takes the lock(s) when it returns the given value.
#define ZB_TRY_ACQUIRE(...) ZB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function lets the lock(s) go.
#define ZB_RELEASE(...) ZB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// This lock is taken before the named ones (lock order).
#define ZB_ACQUIRED_BEFORE(...) ZB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// This lock is taken after the named ones (lock order).
#define ZB_ACQUIRED_AFTER(...) ZB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define ZB_EXCLUDES(...) ZB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock.
#define ZB_RETURN_CAPABILITY(x) ZB_THREAD_ANNOTATION(lock_returned(x))
// The function locks in a way the analysis cannot follow; say why next to it.
#define ZB_NO_THREAD_SAFETY_ANALYSIS ZB_THREAD_ANNOTATION(no_thread_safety_analysis)
