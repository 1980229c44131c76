// Clang's thread safety attributes: which lock guards a field, which a
// function needs held. Checked wherever clang compiles (-Wthread-safety,
// set in CMakeLists.txt): the fuzz tree scripts/test builds; empty for
// other compilers, so the trees built with the default g++ (sanitizer,
// ThreadSanitizer, release) do not check them.
#pragma once

#if defined(__clang__)
#define VARDENT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARDENT_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) VARDENT_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY VARDENT_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with `lock` held.
#define GUARDED_BY(lock) VARDENT_THREAD_ANNOTATION(guarded_by(lock))
// A function called with the locks held, which it leaves held.
#define REQUIRES(...) VARDENT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without the locks, which it may take.
#define EXCLUDES(...) VARDENT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VARDENT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARDENT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VARDENT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For what the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS VARDENT_THREAD_ANNOTATION(no_thread_safety_analysis)
