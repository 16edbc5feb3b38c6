// What ThreadSanitizer cannot see for itself: libtbb is not instrumented, so the ordering its task
// spawn, stealing and join give is told to it here. Outside TSan builds everything below is empty.
//
// A loop body is wrapped by `task`: every copy of the wrapper (the caller's, and those TBB makes
// when it splits work for another thread) is published with a release on its own address, and a
// task acquires that address before it reads the body, just as TBB's task queues order them. Each
// task ends with a release towards the caller's join (`Region`), so tasks of one loop stay
// unordered among themselves and a race between two of them is still reported.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/clones.hpp"  // HLCY_NO_TARGET_CLONES: set exactly under TSan

#if defined(HLCY_NO_TARGET_CLONES)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace hlcy::tsan {

#if defined(HLCY_NO_TARGET_CLONES)
inline char join_sync = 0;
inline void acquire(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
inline void release(const void* p) { __tsan_release(const_cast<void*>(p)); }
#else
inline void acquire(const void*) {}
inline void release(const void*) {}
#endif

inline void task_end() {
#if defined(HLCY_NO_TARGET_CLONES)
  release(&join_sync);
#endif
}
// A combining step of a reduction reads the results of other tasks of the same loop.
inline void combine_begin() {
#if defined(HLCY_NO_TARGET_CLONES)
  acquire(&join_sync);
#endif
}

// Lives around one parallel loop in the calling thread: on leaving, every task of the loop
// happened before (its constructor and destructor are user-provided, so it is never "unused").
struct Region {
  Region() { release(this); }
  ~Region() {
#if defined(HLCY_NO_TARGET_CLONES)
    acquire(&join_sync);
#endif
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
};

template <class F>
struct Task {
  F f;

  // A copy reads its source after the source was published, and TBB reuses the memory of finished
  // tasks, so each object acquires its own address before it is written and releases it when done.
  explicit Task(F body) : f((acquire(this), std::move(body))) { release(this); }
  Task(const Task& other) : f((acquire(this), acquire(&other), other.f)) { release(this); }
  Task(Task&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : f((acquire(this), acquire(&other), std::move(other.f))) {
    release(this);
  }
  ~Task() { release(this); }
  Task& operator=(const Task&) = delete;

  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    acquire(this);
    if constexpr (std::is_void_v<decltype(f(std::forward<Args>(args)...))>) {
      f(std::forward<Args>(args)...);
      task_end();
    } else {
      auto result = f(std::forward<Args>(args)...);
      task_end();
      return result;
    }
  }
};

// The loop body `f` wrapped for TBB.
template <class F>
Task<std::decay_t<F>> task(F&& f) {
  return Task<std::decay_t<F>>(std::forward<F>(f));
}

}  // namespace hlcy::tsan
