// What ThreadSanitizer cannot see for itself: libtbb is not instrumented, so the ordering its task
// spawn, stealing and join give is told to it here. Outside TSan builds everything below is empty.
//
// A loop body is wrapped by `task`: every copy of the wrapper (the caller's, and those TBB makes
// when it splits work for another thread) is published with a release on its own address, and a
// task acquires that address before it reads the body, just as TBB's task queues order them. Each
// task ends with a release towards the caller's join (`Region`), so tasks of one loop stay
// unordered among themselves and a race between two of them is still reported.
//
// TBB's join itself stays hidden: a loop keeps its wait node on the stack of the thread that
// started it, the worker that finishes the last task reads and counts it down in TBB's inlined
// code after that task's release, and the waiting thread sees the count reach zero only inside
// libtbb. So the dead frame's memory seemed last read by that worker, and the next frame the
// thread put there (the grid filter's block, say) was reported as racing with it whenever the
// worker's stack could not be restored to match the suppressions. When a loop has returned no
// task of it touches that memory again, so `Region` forgets what was done to the stack below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/parallel/clones.hpp"  // HLCY_NO_TARGET_CLONES: set exactly under TSan

#if defined(HLCY_NO_TARGET_CLONES)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// Resets TSan's record of [mem, mem + size) as for fresh memory.
extern "C" void AnnotateNewMemory(const char* file, int line, const volatile void* mem, std::size_t size);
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

#if defined(HLCY_NO_TARGET_CLONES)
// The stack below the caller's frame as fresh memory: the frames a finished loop left there
// (TBB's and the tasks this thread ran while it waited) are dead. 64 KiB is far more than those
// frames take and far less than any thread's stack.
[[gnu::noinline]] inline void forget_stack_below() {
  constexpr std::uintptr_t kDepth = std::uintptr_t{64} << 10;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  AnnotateNewMemory(__FILE__, __LINE__, reinterpret_cast<const volatile void*>(here - kDepth), kDepth);
}
#endif

// Lives around one parallel loop in the calling thread: on leaving, every task of the loop
// happened before (its constructor and destructor are user-provided, so it is never "unused").
struct Region {
  Region() { release(this); }
  ~Region() {
#if defined(HLCY_NO_TARGET_CLONES)
    acquire(&join_sync);
    forget_stack_below();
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

  // Ends the task also when the body throws: the exception object made on this thread is
  // rethrown and freed on the caller's.
  struct End {
    End() = default;
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() { task_end(); }
  };

  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    acquire(this);
    const End end;
    if constexpr (std::is_void_v<decltype(f(std::forward<Args>(args)...))>) {
      f(std::forward<Args>(args)...);
    } else {
      auto result = f(std::forward<Args>(args)...);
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
