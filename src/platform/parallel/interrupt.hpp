// Stopping a long call early. The caller installs a check for the length of the call (the Python
// module's looks for a pending Ctrl-C) and the engines ask for it at their step and loop
// boundaries with `poll_interrupt()`. The check runs only on the thread that installed it, and at
// most once per interval, so a poll is one thread-local test on a worker and a clock read on the
// caller. A check that wants the work to stop throws; the exception unwinds the engine, so work
// that polls must keep its results in values of its own until it has finished.
#pragma once

#include <chrono>

namespace hlcy {

using InterruptCheck = void (*)();

// How often the installed check runs at most; well under the 0.1 s a user notices.
inline constexpr std::chrono::milliseconds kInterruptInterval{20};

struct InterruptState {
  InterruptCheck check = nullptr;
  std::chrono::steady_clock::time_point next{};
};

inline thread_local InterruptState t_interrupt;

// Installs `check` on this thread while it lives, and puts the one before it back afterwards.
struct InterruptScope {
  InterruptState previous;

  explicit InterruptScope(InterruptCheck check) : previous(t_interrupt) {
    t_interrupt = InterruptState{check, std::chrono::steady_clock::now() + kInterruptInterval};
  }
  ~InterruptScope() { t_interrupt = previous; }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// Runs this thread's check when one is installed and its interval has passed.
inline void poll_interrupt() {
  InterruptState& s = t_interrupt;
  if (s.check == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < s.next) return;
  s.next = now + kInterruptInterval;
  s.check();
}

}  // namespace hlcy
