// Work whose size is known up front is refused, with both figures, when it could never fit in the
// machine's physical memory: before anything is allocated, printed or written.
#include <cstdint>
#include <cstdlib>  // mkstemp
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/builder/model.hpp"
#include "core/rdf.hpp"
#include "platform/base/memory.hpp"
#include "platform/geometry/array3.hpp"
#include "platform/io/out.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy {
namespace {

// Far beyond any machine's memory, so the refusals do not depend on where the tests run.
constexpr std::size_t kHuge = std::size_t{1} << 40;

// Builds the exact message a refusal is expected to carry, so each test compares the whole text.
// It reads physical_memory_bytes() when called, which is the same figure the refusal reports, so
// the expected text matches on any machine.
std::string refusal(const std::string& what, std::uint64_t bytes) {
  return what + " would need " + format_bytes(bytes) + " of memory, more than the " +
         format_bytes(physical_memory_bytes()) + " of physical memory this machine has";
}

// The bound is inclusive. A request of exactly the physical memory passes, zero passes, and one
// byte more is refused. The message names both the requested and the available size, each
// formatted by format_bytes.
TEST(CheckMemory, RefusesBeyondPhysicalMemoryNamingBothFigures) {
  const std::uint64_t phys = physical_memory_bytes();
  ASSERT_GT(phys, 0u);
  EXPECT_TRUE(check_memory(phys, "All of it"));
  EXPECT_TRUE(check_memory(0, "Nothing"));
  auto r = check_memory(phys + 1, "One byte more");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refusal("One byte more", phys + 1));
}

// bytes_for and bytes_plus clamp at UINT64_MAX instead of wrapping. Multiplied plainly, kHuge ×
// kHuge = 2^80 would be 0 modulo 2^64 and would pass the check. Clamped, it stays UINT64_MAX and
// is refused.
TEST(CheckMemory, CountsSaturateInsteadOfWrapping) {
  EXPECT_EQ(bytes_for(UINT64_MAX / 2, 3), UINT64_MAX);
  EXPECT_EQ(bytes_for(1000, 24), 24000u);
  EXPECT_EQ(bytes_plus(UINT64_MAX, 1), UINT64_MAX);
  EXPECT_FALSE(check_memory(bytes_for(kHuge, kHuge), "A wrapped product"));
}

struct BytesText {
  std::uint64_t bytes;
  const char* text;
};

class FormatBytes : public ::testing::TestWithParam<BytesText> {};

TEST_P(FormatBytes, ReadsAsAPersonWouldSayIt) { EXPECT_EQ(format_bytes(GetParam().bytes), GetParam().text); }

// Sizes under 1024 print as whole bytes; from 1024 up they use binary units with one decimal. For
// example, 19 << 29 = 19 × 2^29 = 9.5 × 2^30 gives "9.5 GiB". UINT64_MAX lies just under 2^64 = 16
// EiB and rounds to "16.0 EiB".
INSTANTIATE_TEST_SUITE_P(Cases, FormatBytes,
                         ::testing::Values(BytesText{0, "0 bytes"}, BytesText{1023, "1023 bytes"},
                                           BytesText{1024, "1.0 KiB"}, BytesText{1536, "1.5 KiB"},
                                           BytesText{std::uint64_t{3} << 20, "3.0 MiB"},
                                           BytesText{std::uint64_t{19} << 29, "9.5 GiB"},
                                           BytesText{std::uint64_t{5} << 40, "5.0 TiB"},
                                           BytesText{UINT64_MAX, "16.0 EiB"}));

// Three atoms, O, H and H, placed 0.3 apart on the x axis, with O bonded to both H. Each id is
// taken from the vector size before the push, so ids run 0, 1, 2 in order.
MoleculeTemplate water() {
  MoleculeTemplate t;
  for (const char* e : {"O", "H", "H"}) {
    Atom a;
    a.id = t.atoms.size();
    a.element = e;
    a.position = {0.3 * static_cast<double>(a.id), 0.0, 0.0};
    t.atoms.push_back(a);
  }
  t.bonds = {{0, 1, 1.0}, {0, 2, 1.0}};
  return t;
}

// A single-component recipe at density 1.0. The template is stored under the component's name, so
// build() finds it there instead of reading the component's input.
Builder builder_of(ComponentConfig c) {
  Builder b;
  Recipe r;
  r.system.density = 1.0;
  r.components = {std::move(c)};
  b.recipe = r;
  b.templates[b.recipe->components[0].name] = water();
  return b;
}

// With 3 atoms and 2 bonds per water, kHuge = 2^40 copies give 3 × 2^40 = 3298534883328 atoms and
// 2 × 2^40 = 2199023255552 bonds. The refusal must come before anything is printed, before the
// system exists and before the cell shape is set.
TEST(BuildMemory, TooManyMoleculesAreRefusedBeforeAnyTemplateIsTidied) {
  ComponentConfig c{.name = "wat", .role = ComponentRole::Molecule, .input = {}, .count = kHuge, .polymer_params = {}};
  Builder b = builder_of(c);
  Result<void> r;
  std::string out = test::capture_stdout([&] { r = b.build(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("A system of 3298534883328 atoms and 2199023255552 bonds would need "))
      << r.error().message;
  EXPECT_NE(r.error().message.find("of physical memory this machine has"), std::string::npos);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(b.system);
  EXPECT_FALSE(b.recipe->system.cell_shape);  // refused before the cell was sized
}

// The expected message counts 2^40 = 1099511627776 atoms, the chain's degree, and 0 bonds. Nothing
// may be printed or built before the refusal.
TEST(BuildMemory, AChainTooLongIsRefusedBeforeItIsGrown) {
  PolymerParams p;
  p.degree = kHuge;
  p.n_chains = 0;  // the one chain would still be grown
  p.head_index = 1;
  p.tail_index = 2;
  ComponentConfig c{.name = "pw", .role = ComponentRole::Polymer, .input = {}, .count = {}, .polymer_params = p};
  Builder b = builder_of(c);
  Result<void> r;
  std::string out = test::capture_stdout([&] { r = b.build(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("A system of 1099511627776 atoms and 0 bonds would need "))
      << r.error().message;
  EXPECT_EQ(out, "");
  EXPECT_FALSE(b.system);
}

// A control case: 8 waters at 3 atoms each give 24 atoms, showing the memory check does not stop
// an ordinary build.
TEST(BuildMemory, ASmallBuildStillRuns) {
  ComponentConfig c{.name = "wat", .role = ComponentRole::Molecule, .input = {}, .count = 8, .polymer_params = {}};
  Builder b = builder_of(c);
  Result<void> r;
  test::capture_stdout([&] { r = b.build(); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(b.system->atoms.size(), 24u);
}

// One frame with two positions in a 10 × 10 × 10 cell. The expected refusal covers four histograms
// of kHuge doubles: 4 × 2^40 × 8 bytes.
TEST(RdfMemory, TooManyBinsAreRefused) {
  Array3 positions = *Array3::zeros(1, 2, 3);
  positions(0, 1, 0) = 1.0;
  Array3 cells = *Array3::zeros(1, 3, 3);
  for (std::size_t a = 0; a < 3; ++a) cells(0, a, a) = 10.0;
  std::vector<std::size_t> group = {0, 1};
  auto r = rdf::compute_rdf_core(positions, cells, group, group, 3.0, kHuge);
  ASSERT_FALSE(r);
  // r, g(r), the total and the one task's histogram
  EXPECT_EQ(r.error().message, refusal("The RDF histograms of 1099511627776 bins", 4 * kHuge * sizeof(double)));
}

// kHuge × 3000 is about 3.3e15, and times 8 bytes about 2.6e16. Both still fit in 64 bits, so the
// expected figure here is exact rather than clamped.
TEST(ArrayMemory, AnArrayBeyondMemoryIsRefused) {
  auto r = Array3::zeros(kHuge, 1000, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            refusal("An array of 1099511627776 × 1000 × 3 doubles", bytes_for(kHuge * 3000, sizeof(double))));
}

}  // namespace
}  // namespace hlcy
