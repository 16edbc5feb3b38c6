// What both commands share: the file-extension rule, the template formats it picks and the
// number validators' texts.
#include "cli/common.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hlcy::cli {
namespace {

// How many threads at most ran tasks of one loop of many small tasks on this thread's global pool
// at the same time, and how many distinct threads ran some of it. The second may exceed the pool's
// size: the scheduler's threads move between pools, so a pool of t can be served by more than t
// threads over a loop, never by more than t at once.
struct ThreadsSeen {
  std::size_t at_once = 0;
  std::size_t distinct = 0;
};

ThreadsSeen threads_seen() {
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<std::size_t> running{0}, peak{0};
  parallel_for(20000, [&](std::size_t i) {
    const std::size_t now = running.fetch_add(1) + 1;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    volatile double x = 0.0;
    for (std::size_t k = 0; k < 200 + i % 7; ++k) x = x + static_cast<double>(k);
    {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
    }
    running.fetch_sub(1);
  });
  return {peak.load(), ids.size()};
}

// A command runs on as many threads as it prints, also when the module made a pool of every CPU
// before it; the process-wide pool is the same one afterwards.
TEST(CommandPool, RunsOnTheRequestedCountWhateverPoolExists) {
  Pool& process = global_pool();
  const std::size_t before = process.num_threads();
  for (std::size_t t : {std::size_t{1}, std::size_t{2}, std::size_t{3}, before}) {
    {
      const CommandPool pool(t);
      EXPECT_EQ(global_pool().num_threads(), t);
      const ThreadsSeen seen = threads_seen();
      EXPECT_LE(seen.at_once, t);
      EXPECT_GE(seen.at_once, 1u);
    }
    EXPECT_EQ(&global_pool(), &process);
    EXPECT_EQ(global_pool().num_threads(), before);
  }
  {
    const CommandPool pool(1);
    EXPECT_EQ(threads_seen().distinct, 1u);  // the calling thread alone
  }
  {
    const CommandPool pool(0);  // the pool's own default size
    EXPECT_EQ(global_pool().num_threads(), default_thread_count());
  }
}

struct ExtensionCase {
  const char* path;
  const char* extension;
  std::optional<TemplateFormat> format;
};

std::ostream& operator<<(std::ostream& os, const ExtensionCase& c) { return os << c.path; }

class Extension : public ::testing::TestWithParam<ExtensionCase> {};

// Extensions compare exactly: case is kept, and a hidden file's only dot starts no extension.
TEST_P(Extension, IsTheTextAfterTheLastDotOfTheFileName) {
  const ExtensionCase& c = GetParam();
  EXPECT_EQ(extension_of(c.path), c.extension);
  EXPECT_EQ(template_format(extension_of(c.path)), c.format);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Extension,
    ::testing::Values(ExtensionCase{"water.mol2", "mol2", TemplateFormat::mol2},
                      ExtensionCase{"dir/water.mol", "mol", TemplateFormat::mol},
                      ExtensionCase{"methane.sdf", "sdf", TemplateFormat::sdf},
                      ExtensionCase{"water.MOL2", "MOL2", std::nullopt},
                      ExtensionCase{"a.b.pdb", "pdb", std::nullopt},
                      ExtensionCase{".mol2", "", std::nullopt},
                      ExtensionCase{"dir.d/water", "", std::nullopt},
                      ExtensionCase{"water.", "", std::nullopt}));

TEST(Validators, AcceptExactDecimalsAndNameTheBadValue) {
  std::string good = "010";
  EXPECT_EQ(size_validator()(good), "");
  EXPECT_EQ(to_size(good), 10u);
  std::string negative = "-5";
  EXPECT_EQ(size_validator()(negative), "invalid value '-5': invalid digit found in string");
  std::string real = "2.5";
  EXPECT_EQ(double_validator()(real), "");
  EXPECT_EQ(to_double(real), 2.5);
  std::string word = "abc";
  EXPECT_EQ(double_validator()(word), "invalid value 'abc': invalid float literal");
}

}  // namespace
}  // namespace hlcy::cli
