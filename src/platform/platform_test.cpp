/*
 * Unit tests for the platform layer: numeric parsing and formatting, the worker-count rule, the
 * thread pool and its order-keeping loops and window merges, random helpers, error values and
 * their propagation macros, and the element table. The pool tests share the process-wide pool.
 * GlobalPoolIsBuiltOnce has to build it before any test calls global_pool(), because the first
 * such call makes the pool itself, and build_global_pool then fails. The tests that use the global
 * overloads then run on its three workers, while the rest build pools of their own size with
 * build_pool.
 */
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/elements.hpp"
#include "platform/base/error.hpp"
#include "platform/base/random.hpp"
#include "platform/parallel/pool.hpp"
#include "platform/text/format.hpp"
#include "platform/text/numparse.hpp"

namespace hlcy {
namespace {

// One parse_u64 input and its expected outcome: `ok` decides whether `value` or the error message
// `error` is compared.
struct IntCase {
  const char* text;
  bool ok;
  std::uint64_t value;
  const char* error;
};

TEST(NumParse, UnsignedIntegers) {
  const IntCase cases[] = {
      {"0", true, 0, ""},
      {"+42", true, 42, ""},
      {"18446744073709551615", true, 18446744073709551615ULL, ""},
      {"", false, 0, "cannot parse integer from empty string"},
      {"+", false, 0, "invalid digit found in string"},
      {"++1", false, 0, "invalid digit found in string"},
      {"-1", false, 0, "invalid digit found in string"},
      {" 1", false, 0, "invalid digit found in string"},
      {"1.0", false, 0, "invalid digit found in string"},
      {"18446744073709551616", false, 0, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = parse_u64(c.text);
    // ASSERT stops this case on a mismatch, so `*r` is never read from a failed result and
    // `error()` is never read from a successful one.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*r, c.value) << c.text;
    else EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // 4294967296 is one past the largest 32-bit value, so the narrower parser gives the same
  // overflow message as parse_u64 gives at 2^64.
  EXPECT_EQ(parse_u32("4294967296").error().message, "number too large to fit in target type");
}

TEST(NumParse, SignedIntegers) {
  EXPECT_EQ(*parse_i64("-5"), -5);
  EXPECT_EQ(*parse_i64("+5"), 5);
  // These inputs are one below and one above the 32-bit signed range, so each bound has its own
  // message.
  EXPECT_EQ(parse_i32("-2147483649").error().message, "number too small to fit in target type");
  EXPECT_EQ(parse_i32("2147483648").error().message, "number too large to fit in target type");
  EXPECT_EQ(parse_i32("-").error().message, "invalid digit found in string");
}

TEST(NumParse, Floats) {
  struct Case {
    const char* text;
    double value;
  };
  // Overflow and underflow are accepted, not rejected: 1e400 reads as infinity and 1e-400 as zero.
  // A dot with digits on only one side ("+.5", "1.") is also valid.
  const Case good[] = {{"1", 1.0},   {"-2.5", -2.5},     {"+.5", 0.5},   {"1.", 1.0},
                       {"1e3", 1e3}, {"1E-3", 1e-3},     {"1e400", INFINITY}, {"1e-400", 0.0}};
  for (const auto& c : good) {
    auto r = parse_f64(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  EXPECT_TRUE(std::isinf(*parse_f64("-inf")));
  EXPECT_TRUE(std::isinf(*parse_f64("Infinity")));
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  EXPECT_EQ(parse_f64("").error().message, "cannot parse float from empty string");
  // All malformed forms share one message: a lone dot, an exponent with no digits before or after
  // it, hex, a NaN payload, surrounding spaces and a doubled sign.
  for (const char* bad : {".", "e5", "1e", "1.2.3", "0x10", "nan(1)", " 1", "1 ", "--1", "abc"}) {
    auto r = parse_f64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid float literal") << bad;
  }
}

// Plain decimals take a short road (digits as one integer over a power of ten); it must give the
// correctly rounded double bit for bit, as from_chars does, including where halfway cases and the
// 2^53 and 22-digit limits sit.
TEST(NumParse, PlainDecimalsAgreeWithFromChars) {
  std::vector<std::string> texts = {"0",  "-0",   "0.1", "12.3456789012", "-7.25", "9007199254740992",
                                    "9007199254740993", "0.9007199254740993", "1.0000000000000000000001",
                                    "1234567890123456789", "12345678901234567890", "0.1234567890123456789012",
                                    "+3.", ".0000000000000000000001", "5e-324"};
  // Xorshift with a fixed seed, so the 20000 generated texts are the same on every run and a
  // failure can be reproduced.
  std::uint64_t x = 88172645463325252ULL;
  for (int k = 0; k < 20000; ++k) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // frac is 0 to 11 decimal places. x >> 20 stays below 2^44, so the signed remainder is 0 to
    // 1999999, and v lies between 0 and about 2006.
    const int frac = static_cast<int>(x % 12);
    const double v = static_cast<double>(static_cast<std::int64_t>(x >> 20) % 2000000) / 997.0;
    texts.push_back(fmt::format("{:.{}f}", v, frac));
  }
  for (const auto& t : texts) {
    auto r = parse_f64(t);
    ASSERT_TRUE(r) << t;
    std::string_view body = t;
    bool negative = body.front() == '-';
    // The sign is stripped before from_chars, since from_chars takes no leading '+', and is put
    // back by negation. For "-0" this gives -0.0, so the bit comparison also checks the sign of
    // zero, which == would not.
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    double want = 0;
    std::from_chars(body.data(), body.data() + body.size(), want);
    if (negative) want = -want;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*r), std::bit_cast<std::uint64_t>(want)) << t;
  }
}

TEST(Format, FixedAndShortest) {
  // format_fixed rounds to the given places (1.23456 gives 1.235). format_shortest never uses an
  // exponent (1e21 and 1.5e-7 are written out in full), whereas format_debug keeps ".0" on whole
  // numbers and switches to an exponent at 1e16.
  EXPECT_EQ(format_fixed(1.23456, 3), "1.235");
  EXPECT_EQ(format_fixed(NAN, 4), "NaN");
  EXPECT_EQ(format_fixed(-INFINITY, 4), "-inf");
  EXPECT_EQ(format_shortest(1.0), "1");
  EXPECT_EQ(format_shortest(0.85), "0.85");
  EXPECT_EQ(format_shortest(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_shortest(1e21), "1000000000000000000000");
  EXPECT_EQ(format_shortest(1.5e-7), "0.00000015");
  EXPECT_EQ(format_shortest(-0.0), "-0");
  EXPECT_EQ(format_shortest(0.0), "0");
  EXPECT_EQ(format_shortest(-12.5), "-12.5");
  EXPECT_EQ(format_debug(1.0), "1.0");
  EXPECT_EQ(format_debug(1e16), "1e16");
  EXPECT_EQ(format_debug(1.5e-5), "1.5e-5");
}

TEST(Format, DebugForms) {
  EXPECT_EQ(debug_quoted("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(debug_quoted("x\\y\n"), "\"x\\\\y\\n\"");
  EXPECT_EQ(debug_quoted("\x01"), "\"\\u{1}\"");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(3), "Some(3)");
}

TEST(Format, Durations) {
  using namespace std::chrono;
  // The unit follows the magnitude. 1'999'999'999 ns rounds to "2.00s" at two places and stays in
  // seconds, and 1500 ns is written in microseconds.
  EXPECT_EQ(format_duration(nanoseconds(1'234'500'000), 3), "1.235s");
  EXPECT_EQ(format_duration(nanoseconds(12'345'678), 3), "12.346ms");
  EXPECT_EQ(format_duration(nanoseconds(340'170'000), 2), "340.17ms");
  EXPECT_EQ(format_duration(nanoseconds(999), 2), "999.00ns");
  EXPECT_EQ(format_duration(nanoseconds(1'500), 2), "1.50\u00b5s");
  EXPECT_EQ(format_duration(nanoseconds(1'999'999'999), 2), "2.00s");
  EXPECT_EQ(format_duration(nanoseconds(0), 3), "0.000ns");
}

TEST(ThreadEnv, ReadingRule) {
  // "0" is a valid count, and build_pool takes it to mean one worker per CPU. The 23-digit text is
  // rejected by the overflow test in parse_thread_count before value * 10 can wrap.
  EXPECT_EQ(parse_thread_count("4"), 4u);
  EXPECT_EQ(parse_thread_count("+4"), 4u);
  EXPECT_EQ(parse_thread_count("0"), 0u);
  for (const char* bad : {"", "+", "++4", "-1", " 4", "4 ", "four", "99999999999999999999999"})
    EXPECT_EQ(parse_thread_count(bad), std::nullopt) << bad;
}

TEST(Pool, GlobalPoolIsBuiltOnce) {
  // Succeeds only because no pool exists yet, so this test must come before every test that
  // reaches global_pool().
  ASSERT_TRUE(build_global_pool(3));
  auto again = build_global_pool(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a pool already exists");
  // The pool built here, with 3 workers, is the one all later global-overload loops run on.
  EXPECT_EQ(global_pool().num_threads(), 3u);
}

TEST(Pool, LoopsKeepOrderAndAgree) {
  const std::size_t n = 10'000;
  std::vector<int> hits(n, 0);
  // Each index is visited by exactly one call, so the plain increments never race, and the total
  // equals n only if no index is skipped or repeated.
  parallel_for(n, [&](std::size_t i) { hits[i] += 1; });
  EXPECT_EQ(std::accumulate(hits.begin(), hits.end(), 0), static_cast<int>(n));

  auto squares = parallel_map(n, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(squares[i], i * i);

  // Index i gives i % 3 copies of i, so parts 0..5 have sizes 0, 1, 2, 0, 1, 2. Empty parts must
  // vanish and the rest join in index order.
  auto flat = parallel_flat_map(100, [](std::size_t i) { return std::vector<std::size_t>(i % 3, i); });
  std::vector<std::size_t> expect;
  for (std::size_t i = 0; i < 100; ++i) expect.insert(expect.end(), i % 3, i);
  EXPECT_EQ(flat, expect);

  // The terms 1/(1+i) shrink, so a different grouping would change the rounding. The sum on the
  // 3-worker global pool is compared exactly with the sum on a 1-worker pool.
  double s1 = parallel_sum(n, [](std::size_t i) { return 1.0 / (1.0 + static_cast<double>(i)); });
  auto one = build_pool(1);
  ASSERT_TRUE(one);
  double s2 = parallel_sum(*one, n, [](std::size_t i) { return 1.0 / (1.0 + static_cast<double>(i)); });
  EXPECT_EQ(s1, s2);  // the split is fixed, so the sum is the same on any pool

  std::vector<double> buf(1001, 0.0);
  // 1001 elements in chunks of 100 make 11 chunks, and the last holds only index 1000 with chunk
  // index 10.
  for_each_chunk(std::span<double>(buf), 100, [](std::size_t c, std::span<double> chunk) {
    for (double& x : chunk) x = static_cast<double>(c);
  });
  EXPECT_EQ(buf[0], 0.0);
  EXPECT_EQ(buf[999], 9.0);
  EXPECT_EQ(buf[1000], 10.0);
}

TEST(Pool, ChunkAccumulatorsMergeInChunkOrderOnAnyPool) {
  // Sums of values spread over ten orders of magnitude change with the order of the additions:
  // chunk sums merged in chunk order must not depend on the pool that formed them.
  const std::size_t n = 100'003;
  // Each value is (1..7) * 2^(i%40 - 20), spanning about 2^-20 to 7 * 2^19.
  auto value = [](std::size_t i) { return std::ldexp(1.0 + static_cast<double>(i % 7), static_cast<int>(i % 40) - 20); };
  auto chunk_sums = [&](Pool& pool) {
    // 100003 indices in chunks of 1000 make 101 chunks, the last holding 3 indices. Each
    // accumulator carries its chunk index, so the check below sees the results come back in chunk
    // order.
    auto parts = accumulate_chunks(
        pool, FixedChunks{n, 1000}, [](std::size_t c, std::size_t, std::size_t) { return std::pair{c, 0.0}; },
        [&](std::pair<std::size_t, double>& acc, std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) acc.second += value(i);
        });
    double total = 0.0;
    for (std::size_t c = 0; c < parts.size(); ++c) {
      EXPECT_EQ(parts[c].first, c);
      total += parts[c].second;
    }
    EXPECT_EQ(parts.size(), 101u);
    return total;
  };
  auto one = build_pool(1);
  ASSERT_TRUE(one);
  const double want = chunk_sums(*one);
  for (std::size_t threads : {2, 3, 8}) {
    auto pool = build_pool(threads);
    ASSERT_TRUE(pool);
    EXPECT_EQ(chunk_sums(*pool), want) << threads;
  }
  // No chunks for n = 0, and the last chunk's end is cut to n: (2+1)*16 = 48 is clipped to 33.
  EXPECT_EQ((FixedChunks{0, 16}.count()), 0u);
  EXPECT_EQ((FixedChunks{33, 16}.end(2)), 33u);
}

// Each unit runs once with its result in its place, on any pool, and a unit that throws cancels
// the units not yet begun: the caller sees the exception, not a finished loop.
TEST(Pool, TaskUnitsRunOnceAndStopOnAnException) {
  for (std::size_t threads : {1, 3, 8}) {
    auto pool = build_pool(threads);
    ASSERT_TRUE(pool);
    // Atomic counters, because one unit running twice on two workers would otherwise race on its
    // count.
    std::vector<std::atomic<int>> runs(500);
    auto out = parallel_map_tasks(*pool, runs.size(), [&](std::size_t i) {
      runs[i].fetch_add(1);
      return 3 * i;
    });
    ASSERT_EQ(out.size(), runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ASSERT_EQ(out[i], 3 * i);
      ASSERT_EQ(runs[i].load(), 1) << i;
    }
    EXPECT_TRUE(parallel_map_tasks(*pool, 0, [](std::size_t i) { return i; }).empty());

    std::atomic<std::size_t> started{0};
    // Units are handed out in index order by parallel_map_tasks' counter, so unit 5 starts among
    // the first. The others each sleep 200 µs, so cancellation has time to stop most of the 1000
    // before they start.
    EXPECT_THROW(parallel_map_tasks(*pool, 1000,
                                    [&](std::size_t i) {
                                      started.fetch_add(1);
                                      if (i == 5) throw std::runtime_error("unit 5");
                                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                                      return i;
                                    }),
                 std::runtime_error);
    EXPECT_LT(started.load(), 500u) << threads;
  }
}

TEST(Pool, WindowsAddInTheirOrderAndWrapPastTheEnd) {
  const std::size_t n = 5000;
  std::vector<ArrayWindow<double>> windows(3);
  // Index 4999 gets 1 (out) + 1e16 (window 1) + -1e16 (window 2) = 0. Window 1's last five values
  // land on 0..4, so out[3] = 1 + 2 + 0 = 3, and out[5] is outside every short window.
  windows[0] = {10, std::vector<double>(20, 1.0)};       // [10, 30)
  windows[1] = {4990, std::vector<double>(15, 2.0)};     // [4990, 5000) and [0, 5)
  windows[2] = {0, std::vector<double>(n, 0.0)};         // all of it
  // At 4999: 1 + 1e16 - 1e16 in window order is 0 (the 1 is lost beside 1e16), in any
  // other order it would not be.
  windows[1].values[9] = 1e16;
  windows[2].values[4999] = -1e16;
  auto add = [](double& a, double b) { a += b; };
  for (std::size_t threads : {1, 4}) {
    auto pool = build_pool(threads);
    ASSERT_TRUE(pool);
    std::vector<double> out(n, 1.0);
    add_windows_in_order(*pool, std::span<double>(out), std::span<const ArrayWindow<double>>(windows), add);
    EXPECT_EQ(out[9], 1.0);
    EXPECT_EQ(out[10], 2.0);
    EXPECT_EQ(out[29], 2.0);
    EXPECT_EQ(out[30], 1.0);
    EXPECT_EQ(out[4989], 1.0);
    EXPECT_EQ(out[4999], 0.0);
    EXPECT_EQ(out[4998], 3.0);
    EXPECT_EQ(out[3], 3.0);
    EXPECT_EQ(out[4], 3.0);
    EXPECT_EQ(out[5], 1.0);
  }
  std::vector<double> small(10, 0.0);
  auto pool = build_pool(2);
  ASSERT_TRUE(pool);
  // Against 10 elements, window 2's 5000 values and window 1's offset of 4990 both fail the bounds
  // check, which throws before any block is merged.
  EXPECT_THROW(add_windows_in_order(*pool, std::span<double>(small), std::span<const ArrayWindow<double>>(windows), add),
               InternalFailure);
}

// A window that runs past the end and on into the block where it starts is listed for that block
// once: listed twice, its values there would be added twice.
TEST(Pool, WindowReachingBackIntoItsFirstBlockAddsOnce) {
  const std::size_t n = 5000;  // blocks of 512: the last is [4608, 5000)
  // tail = 300 and the wrap covers [0, 4650). wrap_last = 4649 / 512 = 9 equals first = 4700 / 512
  // = 9, so every block is listed once. Block 9 then takes [4700, 5000) and [4608, 4650) as two
  // pieces.
  std::vector<ArrayWindow<double>> windows{{4700, std::vector<double>(4950, 1.0)}};  // [4700, 5000), [0, 4650)
  auto pool = build_pool(2);
  ASSERT_TRUE(pool);
  std::vector<double> out(n, 0.0);
  add_windows_in_order(*pool, std::span<double>(out), std::span<const ArrayWindow<double>>(windows),
                       [](double& a, double b) { a += b; });
  for (std::size_t i : {0u, 4610u, 4649u, 4700u, 4999u}) EXPECT_EQ(out[i], 1.0) << i;
  for (std::size_t i : {4650u, 4699u}) EXPECT_EQ(out[i], 0.0) << i;
}

// Many short windows, some wrapping, added block by block must give each index the sum of its
// windows in window order, as one loop over the windows forms it: values over twenty orders of
// magnitude make any other order show.
TEST(Pool, ManyShortWindowsAddInWindowOrder) {
  const std::size_t n = 20'000;
  std::mt19937_64 rng(5);
  std::vector<ArrayWindow<double>> windows(3000);
  for (auto& w : windows) {
    // Random offsets, lengths of 1 to 700 (so many windows wrap), and values of (1..7) *
    // 2^(-30..29).
    w.offset = rng() % n;
    w.values.resize(1 + rng() % 700);
    for (double& v : w.values) v = std::ldexp(1.0 + static_cast<double>(rng() % 7), static_cast<int>(rng() % 60) - 30);
  }
  std::vector<double> want(n, 1.0);
  // The reference sum: one serial pass in window order, with each value placed at (offset + j) mod
  // n.
  for (const auto& w : windows)
    for (std::size_t j = 0; j < w.values.size(); ++j) want[(w.offset + j) % n] += w.values[j];
  for (std::size_t threads : {1, 3}) {
    auto pool = build_pool(threads);
    ASSERT_TRUE(pool);
    std::vector<double> out(n, 1.0);
    add_windows_in_order(*pool, std::span<double>(out), std::span<const ArrayWindow<double>>(windows),
                         [](double& a, double b) { a += b; });
    EXPECT_EQ(out, want) << threads << " threads";
  }
}

TEST(Pool, TaskExceptionReachesCaller) {
  // Runs on the global pool; the InternalFailure raised at index 777 on some worker must come out
  // of parallel_for on this thread.
  EXPECT_THROW(parallel_for(1000, [](std::size_t i) {
                 if (i == 777) internal_failure("boom {}", i);
               }),
               InternalFailure);
  auto pool = build_pool(2);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->num_threads(), 2u);
  // 2^20 workers is more than kMaxPoolWorkers, so build_pool returns an error instead of creating
  // an arena.
  EXPECT_FALSE(build_pool(1u << 20));
}

TEST(Random, RangesAndShuffle) {
  for (int i = 0; i < 1000; ++i) {
    // random_uniform is checked as half-open [-2, 3), while random_int includes both 5 and 7.
    double u = random_uniform(-2.0, 3.0);
    ASSERT_GE(u, -2.0);
    ASSERT_LT(u, 3.0);
    auto k = random_int(5, 7);
    ASSERT_GE(k, 5u);
    ASSERT_LE(k, 7u);
  }
  std::vector<int> v(50);
  std::iota(v.begin(), v.end(), 0);
  // The shuffle is checked only as a permutation: sorting gives back 0..49.
  shuffle(std::span<int>(v));
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sorted[static_cast<std::size_t>(i)], i);
}

TEST(ErrorValue, WrapKeepsCauses) {
  Error inner{"file not found", {}};
  // wrap puts the new message on top and moves the old message into context.
  Error outer = inner.wrap("Failed to load recipe: x");
  EXPECT_EQ(outer.message, "Failed to load recipe: x");
  ASSERT_EQ(outer.context.size(), 1u);
  EXPECT_EQ(outer.context[0], "file not found");
  // fail formats its arguments, and the result converts to an error in any Result type.
  Result<int> r = fail("bad {}", 3);
  EXPECT_EQ(r.error().message, "bad 3");
}

}  // namespace
}  // namespace hlcy

namespace hlcy {
namespace {

// More workers than CPUs must give that many threads, with nothing printed by TBB.
TEST(Pool, MoreWorkersThanCpusRunTogether) {
  // Three more workers than default_thread_count(): this only works because make_pool raises TBB's
  // global parallelism limit.
  const std::size_t n = default_thread_count() + 3;
  auto pool = build_pool(n);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->num_threads(), n);
  std::atomic<std::size_t> arrived{0}, gave_up{0};
  ::testing::internal::CaptureStderr();
  // Every task waits until all have started: only n concurrent threads meet before the deadline.
  parallel_for_ranges(*pool, n, 1, [&](std::size_t, std::size_t) {
    arrived.fetch_add(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (arrived.load() < n) gave_up.fetch_add(1);
  });
  // Empty stderr shows that TBB printed no warning about the size of the requested arena.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gave_up.load(), 0u);
}

}  // namespace
}  // namespace hlcy

namespace {

// Fails on odd input, giving the steps below an error to pass on.
hlcy::Result<int> half_of(int n) {
  if (n % 2 != 0) return hlcy::fail("{} is odd", n);
  return n / 2;
}

hlcy::Result<int> quarter_of(int n) {
  // HLCY_TRY binds the value or returns the error at once, so the second call runs only on an even
  // half.
  HLCY_TRY(int half, half_of(n));
  HLCY_TRY(const int quarter, half_of(half));
  return quarter;
}

hlcy::Result<void> check_even(int n) {
  // HLCY_CHECK throws away the success value and passes any error up into the Result<void>.
  HLCY_CHECK(half_of(n));
  return {};
}

}  // namespace

TEST(ErrorPassing, TryGivesTheValueOrPassesTheFirstErrorOn) {
  EXPECT_EQ(quarter_of(12).value(), 3);
  EXPECT_EQ(quarter_of(7).error().message, "7 is odd");
  // 6 halves to 3, which is odd, so the error comes from the second step.
  EXPECT_EQ(quarter_of(6).error().message, "3 is odd");  // the second step's error
  EXPECT_TRUE(check_even(4).has_value());
  EXPECT_EQ(check_even(5).error().message, "5 is odd");
}

TEST(ErrorPassing, ContextTravelsWithTheError) {
  auto wrapped = []() -> hlcy::Result<void> {
    return std::unexpected(hlcy::Error{"inner", {}}.wrap("outer"));
  };
  auto passed = [&]() -> hlcy::Result<int> {
    // The error passes into a Result<int> unchanged, its context included.
    HLCY_CHECK(wrapped());
    return 1;
  }();
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message, "outer");
  EXPECT_EQ(passed.error().context, std::vector<std::string>{"inner"});
}

TEST(Elements, OneTableServesEveryReader) {
  using hlcy::kPeriodicTable;
  // Row r holds atomic number r + 1, so the table can be indexed by atomic number minus one.
  for (std::size_t r = 0; r < kPeriodicTable.size(); ++r) EXPECT_EQ(kPeriodicTable[r].atomic_number, r + 1);
  // Masses end with Lr, the last element the model weighs.
  for (const auto& e : hlcy::weighed_elements()) EXPECT_GT(e.mass, 0.0) << e.symbol;
  // Rows past kWeighedElements carry mass 0.
  for (std::size_t r = hlcy::kWeighedElements; r < kPeriodicTable.size(); ++r) EXPECT_EQ(kPeriodicTable[r].mass, 0.0);
  EXPECT_EQ(hlcy::element_symbol(118), "Og");
  // The second argument limits the lookup, so 104, which lies outside the weighed rows, gives
  // nullopt even though the table has a row for it.
  EXPECT_EQ(hlcy::element_symbol(104, hlcy::kWeighedElements), std::nullopt);
  // 0 is not an atomic number, so the lookup returns nullopt instead of reading before the first
  // row.
  EXPECT_EQ(hlcy::element_symbol(0), std::nullopt);
  ASSERT_NE(hlcy::find_element_exact("Cl"), nullptr);
  EXPECT_EQ(hlcy::find_element_exact("Cl")->atomic_number, 17u);
  EXPECT_EQ(hlcy::find_element_exact("CL"), nullptr);  // exact: the SMILES reader is case-sensitive
}
