// The data-parallel thread pool over oneTBB: one process-wide pool sized once, pools built for a
// single job, and the loops every parallel computation of the system runs on. A task's exception
// is rethrown on the calling thread, which waits for the whole loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "platform/base/error.hpp"
#include "platform/parallel/tsan_sync.hpp"

namespace hlcy {

// The worker-count environment variable read by the module and both commands.
inline constexpr const char* kThreadsEnv = "HLCY_NUM_THREADS";

// The most workers one pool may have: TBB's arenas hold no more slots than this.
inline constexpr std::size_t kMaxPoolWorkers = std::size_t{1} << 12;

// Reads a worker count: the whole text an unsigned decimal integer with at most one leading "+".
std::optional<std::size_t> parse_thread_count(std::string_view text);
// The variable's value read by that rule; nullopt when it is unset or not valid text.
std::optional<std::size_t> thread_count_from_env();

struct Pool {
  std::unique_ptr<tbb::task_arena> arena;

  // Workers in this pool (the calling thread joins them while it waits).
  std::size_t num_threads() const { return static_cast<std::size_t>(arena->max_concurrency()); }

  template <class F>
  decltype(auto) run(F&& f) {
    tsan::Region region;
    return arena->execute(tsan::task(std::forward<F>(f)));
  }
};

// A pool of n workers for one job (n = 0: one per logical CPU).
Result<Pool> build_pool(std::size_t num_threads);

// Builds the process-wide pool; fails with "a pool already exists" when one was built or used.
Result<void> build_global_pool(std::size_t num_threads);
// Builds the global pool and waits until its workers have started.
Result<void> build_global_pool_and_wait(std::size_t num_threads);
// The process-wide pool; made on first use from the environment variable (else one per CPU).
// While a PoolOverride lives on the calling thread, that thread gets the override's pool instead.
Pool& global_pool();
std::size_t default_thread_count();

// Makes `global_pool()` on this thread answer `pool` while it lives, and puts the one before it
// back afterwards: a command runs every loop on a pool of the size it was asked for, and the
// process-wide pool stays as it was for the calls after it.
struct PoolOverride {
  Pool* previous;

  explicit PoolOverride(Pool& pool);
  ~PoolOverride();
  PoolOverride(const PoolOverride&) = delete;
  PoolOverride& operator=(const PoolOverride&) = delete;
};

// ---- loops on a given pool ----

// f(i) for every i in [0, n).
template <class F>
void parallel_for(Pool& pool, std::size_t n, F&& f) {
  pool.run([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), tsan::task([&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    }));
  });
}

// f(begin, end) over sub-ranges of [0, n) of at least `grain` indices.
template <class F>
void parallel_for_ranges(Pool& pool, std::size_t n, std::size_t grain, F&& f) {
  pool.run([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain == 0 ? 1 : grain),
                      tsan::task([&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); }));
  });
}

// The same on `pool` when there is one; without, f(0, n) in one piece on this thread.
template <class F>
void for_ranges(Pool* pool, std::size_t n, std::size_t grain, F&& f) {
  if (pool == nullptr) f(std::size_t{0}, n);
  else parallel_for_ranges(*pool, n, grain, f);
}

// f(chunk_index, chunk) over consecutive chunks of `chunk_size` elements (the last may be shorter).
template <class T, class F>
void for_each_chunk(Pool& pool, std::span<T> data, std::size_t chunk_size, F&& f) {
  if (chunk_size == 0) internal_failure("chunk size must be positive");
  std::size_t chunks = (data.size() + chunk_size - 1) / chunk_size;
  parallel_for(pool, chunks, [&](std::size_t c) {
    std::size_t lo = c * chunk_size;
    std::size_t len = std::min(chunk_size, data.size() - lo);
    f(c, data.subspan(lo, len));
  });
}

// Order-preserving map: out[i] = f(i) for i in [0, n).
template <class F>
auto parallel_map(Pool& pool, std::size_t n, F&& f) -> std::vector<decltype(f(std::size_t{}))> {
  using T = decltype(f(std::size_t{}));
  std::vector<std::optional<T>> slots(n);
  parallel_for(pool, n, [&](std::size_t i) { slots[i].emplace(f(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Order-preserving map over a list.
template <class T, class F>
auto parallel_collect(Pool& pool, std::span<const T> items, F&& f) {
  return parallel_map(pool, items.size(), [&](std::size_t i) { return f(items[i]); });
}

// Order-preserving flat-map: the lists f(i) joined in index order.
template <class F>
auto parallel_flat_map(Pool& pool, std::size_t n, F&& f) -> decltype(f(std::size_t{})) {
  auto parts = parallel_map(pool, n, std::forward<F>(f));
  decltype(f(std::size_t{})) out;
  std::size_t total = 0;
  for (auto& p : parts) total += p.size();
  out.reserve(total);
  for (auto& p : parts) out.insert(out.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
  return out;
}

// Reduction with a fixed split, so the result does not depend on the thread count or scheduling.
template <class T, class F, class C>
T parallel_reduce(Pool& pool, std::size_t n, T identity, F&& f, C&& combine) {
  constexpr std::size_t kGrain = 1024;
  return pool.run([&] {
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, n, kGrain), identity,
        tsan::task([&](const tbb::blocked_range<std::size_t>& r, T acc) {
          for (std::size_t i = r.begin(); i != r.end(); ++i) acc = combine(std::move(acc), f(i));
          return acc;
        }),
        tsan::task([&](T a, T b) {
          tsan::combine_begin();
          return combine(std::move(a), std::move(b));
        }));
  });
}

template <class F>
double parallel_sum(Pool& pool, std::size_t n, F&& f) {
  return parallel_reduce(pool, n, 0.0, std::forward<F>(f), [](double a, double b) { return a + b; });
}

// ---- per-chunk accumulators ----

// [0, n) cut into chunks of `size` indices, the last one possibly shorter. The boundaries depend
// on n and size alone, never on the thread count or on which worker runs a chunk, so sums formed
// chunk by chunk and then in chunk order come out the same on every pool.
struct FixedChunks {
  std::size_t n = 0;
  std::size_t size = 1;

  std::size_t count() const { return size == 0 ? 0 : (n + size - 1) / size; }
  std::size_t begin(std::size_t c) const { return c * size; }
  std::size_t end(std::size_t c) const { return std::min(n, (c + 1) * size); }
};

// [0, n) cut at boundaries of the caller's choosing (bounds = {0, …, n}, ascending), for chunks
// balanced by some measure of their work. Like FixedChunks, the boundaries must come from the data
// alone, never from the pool.
struct ChunkBounds {
  std::vector<std::size_t> bounds{0};

  std::size_t count() const { return bounds.size() - 1; }
  std::size_t begin(std::size_t c) const { return bounds[c]; }
  std::size_t end(std::size_t c) const { return bounds[c + 1]; }
};

// Like parallel_map, but every index is a task of its own, never run back to back with its
// neighbours in one task: for indices that already stand for a sized unit of work (a chunk), so
// idle workers can take any of them and a worker held up elsewhere delays one unit only. The
// tasks take the units in index order, whichever task TBB runs first: a caller that lists its
// largest units first (an evaluation's pair chunks before its bonded terms) then ends on small
// ones, not on a large one that TBB's splitting of the range left to start last.
template <class F>
auto parallel_map_tasks(Pool& pool, std::size_t n, F&& f) -> std::vector<decltype(f(std::size_t{}))> {
  using T = decltype(f(std::size_t{}));
  std::vector<std::optional<T>> slots(n);
  std::atomic<std::size_t> next{0};  // n tasks take n units: each task one
  pool.run([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1), tsan::task([&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t k = r.begin(); k != r.end(); ++k) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            slots[i].emplace(f(i));
          }
        }),
        tbb::simple_partitioner());
  });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// One accumulator per chunk, like freud's ThreadStorage but owned by the chunk rather than by the
// thread that happens to run it: acc = make(c, begin, end), then body(acc, begin, end), chunks in
// parallel. The accumulators come back in chunk order for the caller to merge in that order.
template <class Chunks, class Make, class Body>
auto accumulate_chunks(Pool& pool, const Chunks& chunks, Make&& make, Body&& body)
    -> std::vector<decltype(make(std::size_t{}, std::size_t{}, std::size_t{}))> {
  return parallel_map_tasks(pool, chunks.count(), [&](std::size_t c) {
    auto acc = make(c, chunks.begin(c), chunks.end(c));
    body(acc, chunks.begin(c), chunks.end(c));
    return acc;
  });
}

// A chunk's additions to a long array of `n` values, kept only over the stretch it touches, so
// per-chunk storage stays near the array's size instead of growing with chunks × n. values[j]
// stands for index (offset + j) mod n: a stretch may run past the end and on from index 0, as the
// atoms near a periodic boundary do.
template <class V>
struct ArrayWindow {
  std::size_t offset = 0;
  std::vector<V> values;
};

// The windows merged over fixed blocks of [0, n) in parallel: each block's values start as
// load(lo, block) sets them, get add(value[i], w) for every window w covering i, the windows taken
// in their order, so each sum is formed in one fixed order whatever the pool; then store(lo,
// block) takes them. A caller whose indices stand for places elsewhere (slots of a grid for atoms)
// starts the block at zero and scatters it, with no full-length array of its own. Each block
// visits only the windows that cover some of it (listed once per merge, in window order), so
// many short windows cost their length, not blocks × windows.
template <class V, class Add, class Load, class Store>
void merge_windows_in_order(Pool& pool, std::size_t n, std::span<const ArrayWindow<V>> windows, Add&& add, Load&& load,
                            Store&& store) {
  constexpr std::size_t kBlock = 512;
  for (const auto& w : windows)
    if (w.values.size() > n || (!w.values.empty() && w.offset >= n))
      internal_failure("a window of {} values at {} over an array of {}", w.values.size(), w.offset, n);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // The blocks window w covers, each once: [first, last] and, when it runs past the end and on
  // from index 0 into blocks below `first`, [0, wrap_last] too (a window reaching back into
  // block `first` covers every block).
  auto for_each_block = [&](const ArrayWindow<V>& w, auto&& f) {
    const std::size_t len = w.values.size();
    if (len == 0) return;
    const std::size_t tail = std::min(len, n - w.offset);
    const std::size_t first = w.offset / kBlock, last = (w.offset + tail - 1) / kBlock;
    if (tail == len) {
      for (std::size_t b = first; b <= last; ++b) f(b);
      return;
    }
    const std::size_t wrap_last = (len - tail - 1) / kBlock;
    if (wrap_last >= first) {
      for (std::size_t b = 0; b < blocks; ++b) f(b);
      return;
    }
    for (std::size_t b = 0; b <= wrap_last; ++b) f(b);
    for (std::size_t b = first; b <= last; ++b) f(b);
  };
  std::vector<std::size_t> start(blocks + 1, 0);
  for (const auto& w : windows) for_each_block(w, [&](std::size_t b) { ++start[b + 1]; });
  for (std::size_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
  std::vector<std::size_t> listed(start[blocks]);
  {
    std::vector<std::size_t> at(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < windows.size(); ++k) for_each_block(windows[k], [&](std::size_t b) { listed[at[b]++] = k; });
  }
  parallel_for(pool, blocks, [&](std::size_t block) {
    const std::size_t lo = block * kBlock, hi = std::min(n, lo + kBlock);
    std::vector<V> sums(hi - lo);
    load(lo, std::span<V>(sums));
    for (std::size_t e = start[block]; e < start[block + 1]; ++e) {
      const auto& w = windows[listed[e]];
      // The window as up to two plain stretches [first, last) of [0, n), from values[skip] on.
      const std::size_t len = w.values.size();
      const std::size_t tail = std::min(len, n - w.offset);
      const std::size_t pieces[2][3] = {{w.offset, w.offset + tail, 0}, {0, len - tail, tail}};
      for (const auto& piece : pieces) {
        const std::size_t first = std::max(lo, piece[0]), last = std::min(hi, piece[1]);
        for (std::size_t i = first; i < last; ++i) add(sums[i - lo], w.values[i - piece[0] + piece[2]]);
      }
    }
    store(lo, std::span<const V>(sums));
  });
}

// add(out[i], value) for the value of every window covering i, the windows taken in their order.
template <class V, class Add>
void add_windows_in_order(Pool& pool, std::span<V> out, std::span<const ArrayWindow<V>> windows, Add&& add) {
  merge_windows_in_order(
      pool, out.size(), windows, add,
      [&](std::size_t lo, std::span<V> block) { std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(lo), block.size(), block.begin()); },
      [&](std::size_t lo, std::span<const V> block) { std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(lo)); });
}

// ---- the same loops on the process-wide pool ----

template <class F>
void parallel_for(std::size_t n, F&& f) { parallel_for(global_pool(), n, std::forward<F>(f)); }
template <class F>
void parallel_for_ranges(std::size_t n, std::size_t grain, F&& f) {
  parallel_for_ranges(global_pool(), n, grain, std::forward<F>(f));
}
template <class T, class F>
void for_each_chunk(std::span<T> data, std::size_t chunk_size, F&& f) {
  for_each_chunk(global_pool(), data, chunk_size, std::forward<F>(f));
}
template <class F>
auto parallel_map(std::size_t n, F&& f) { return parallel_map(global_pool(), n, std::forward<F>(f)); }
template <class T, class F>
auto parallel_collect(std::span<const T> items, F&& f) { return parallel_collect(global_pool(), items, std::forward<F>(f)); }
template <class F>
auto parallel_flat_map(std::size_t n, F&& f) { return parallel_flat_map(global_pool(), n, std::forward<F>(f)); }
template <class T, class F, class C>
T parallel_reduce(std::size_t n, T identity, F&& f, C&& combine) {
  return parallel_reduce(global_pool(), n, std::move(identity), std::forward<F>(f), std::forward<C>(combine));
}
template <class F>
double parallel_sum(std::size_t n, F&& f) { return parallel_sum(global_pool(), n, std::forward<F>(f)); }

}  // namespace hlcy
