/*
 * Tests allocate_large. Written values read back at sizes below, at and past the mapping
 * threshold, big arrays start on a 2 MiB boundary, and oversized counts throw std::bad_alloc.
 */
#include "platform/base/memory.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace hlcy {
namespace {

TEST(LargeArray, HoldsEveryValueWrittenAtAnySize) {
  // Below the size that is mapped on its own, at it, and a mapping that ends inside a page.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, 2 * kLargePageBytes / sizeof(double),
                            8 * kLargePageBytes / sizeof(double), 8 * kLargePageBytes / sizeof(double) + 12345}) {
    LargeArray<double> a = allocate_large<double>(count);
    ASSERT_NE(a.get(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % alignof(double), 0u);
    for (std::size_t i = 0; i < count; ++i) a[i] = static_cast<double>(i);
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += a[i];
    // The expected sum is count·(count − 1)/2, for example 499500 for 1000. Every term and partial
    // sum stays exact in a double.
    EXPECT_EQ(sum, count == 0 ? 0.0 : 0.5 * static_cast<double>(count) * static_cast<double>(count - 1)) << count;
  }
}

TEST(LargeArray, BigArraysStartOnALargePage) {
  LargeArray<std::uint64_t> a = allocate_large<std::uint64_t>(9 * kLargePageBytes / sizeof(std::uint64_t));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % kLargePageBytes, 0u);
  a.reset();  // unmapped whole
}

TEST(LargeArray, RefusesACountBeyondTheAddressSpace) {
  // SIZE_MAX / 4 fails the count check in allocate_large. The second count passes it, but
  // allocate_large_bytes refuses its byte size.
  EXPECT_THROW(allocate_large<double>(SIZE_MAX / 4), std::bad_alloc);
  EXPECT_THROW(allocate_large<double>(SIZE_MAX / sizeof(double) - 1), std::bad_alloc);
}

}  // namespace
}  // namespace hlcy
