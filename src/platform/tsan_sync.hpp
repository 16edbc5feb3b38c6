// What ThreadSanitizer cannot see for itself: libtbb is not instrumented, so the ordering its task
// spawn and join give (the caller's writes before a parallel loop happen before every task; every
// task happens before the caller returns from the loop) is told to it here. Outside TSan builds
// everything below is empty.
//
// Two sync objects keep real races visible: tasks acquire only what the caller released before the
// loop and release only towards the caller's join, so two tasks of one loop stay unordered.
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
inline char fork_sync = 0;
inline char join_sync = 0;
inline void task_begin() { __tsan_acquire(&fork_sync); }
inline void task_end() { __tsan_release(&join_sync); }
// A combining step of a reduction reads the results of other tasks of the same loop.
inline void combine_begin() { __tsan_acquire(&join_sync); }
#else
inline void task_begin() {}
inline void task_end() {}
inline void combine_begin() {}
#endif

// Lives around one parallel loop in the calling thread (its constructor and destructor are
// user-provided in every build, so a Region is never an "unused variable").
#if defined(HLCY_NO_TARGET_CLONES)
inline void region_begin() { __tsan_release(&fork_sync); }
inline void region_end() { __tsan_acquire(&join_sync); }
#else
inline void region_begin() {}
inline void region_end() {}
#endif
struct Region {
  Region() { region_begin(); }
  ~Region() { region_end(); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
};

// The loop body `f` with the task's two annotations around it.
template <class F>
auto task(F&& f) {
  return [f = std::forward<F>(f)](auto&&... args) -> decltype(auto) {
    task_begin();
    if constexpr (std::is_void_v<decltype(f(std::forward<decltype(args)>(args)...))>) {
      f(std::forward<decltype(args)>(args)...);
      task_end();
    } else {
      auto result = f(std::forward<decltype(args)>(args)...);
      task_end();
      return result;
    }
  };
}

}  // namespace hlcy::tsan
