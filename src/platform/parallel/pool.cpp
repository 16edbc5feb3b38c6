#include "platform/parallel/pool.hpp"

#include <cstdlib>
#include <mutex>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace hlcy {
namespace {

constexpr std::size_t kMaxWorkers = kMaxPoolWorkers;

std::mutex g_mutex;
std::optional<Pool> g_pool;
thread_local Pool* t_override = nullptr;

Pool make_pool(std::size_t n) {
  // TBB caps its workers at the CPU count unless told otherwise, and says so on stderr; a pool of
  // n workers must have n workers whatever the machine (the commands default to 4).
  static tbb::global_control allow_workers(tbb::global_control::max_allowed_parallelism, kMaxWorkers + 1);
  return Pool{std::make_unique<tbb::task_arena>(static_cast<int>(n))};
}

}  // namespace

std::optional<std::size_t> parse_thread_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::size_t> thread_count_from_env() {
  const char* v = std::getenv(kThreadsEnv);
  if (v == nullptr) return std::nullopt;
  return parse_thread_count(v);
}

std::size_t default_thread_count() {
  return static_cast<std::size_t>(tbb::info::default_concurrency());
}

Result<Pool> build_pool(std::size_t num_threads) {
  if (num_threads == 0) num_threads = default_thread_count();
  if (num_threads > kMaxWorkers) {
    return fail("cannot create a pool of {} workers (at most {})", num_threads, kMaxWorkers);
  }
  return make_pool(num_threads);
}

Result<void> build_global_pool(std::size_t num_threads) {
  std::lock_guard lock(g_mutex);
  if (g_pool) return fail("a pool already exists");
  HLCY_TRY(auto pool, build_pool(num_threads));
  g_pool.emplace(std::move(pool));
  return {};
}

Result<void> build_global_pool_and_wait(std::size_t num_threads) {
  auto r = build_global_pool(num_threads);
  if (!r) return r;
  std::lock_guard lock(g_mutex);
  g_pool->arena->initialize();
  // A trivial loop makes TBB start the workers now rather than at the first real call.
  Pool& p = *g_pool;
  parallel_for(p, p.num_threads(), [](std::size_t) {});
  return {};
}

Pool& global_pool() {
  if (t_override != nullptr) return *t_override;
  std::lock_guard lock(g_mutex);
  if (!g_pool) {
    std::size_t n = thread_count_from_env().value_or(0);
    auto pool = build_pool(n);
    g_pool.emplace(pool ? std::move(*pool) : make_pool(default_thread_count()));
  }
  return *g_pool;
}

PoolOverride::PoolOverride(Pool& pool) : previous(t_override) { t_override = &pool; }
PoolOverride::~PoolOverride() { t_override = previous; }

}  // namespace hlcy
