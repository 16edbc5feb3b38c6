// What both commands share: the file-extension rule, the template formats it picks and the
// number validators' texts.
#include "core/cli/common.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace hlcy::cli {
namespace {

struct ExtensionCase {
  const char* path;
  const char* extension;
  std::optional<TemplateFormat> format;
};

// Lets gtest print a failing case by its path.
std::ostream& operator<<(std::ostream& os, const ExtensionCase& c) { return os << c.path; }

class Extension : public ::testing::TestWithParam<ExtensionCase> {};

// Extensions compare exactly: case is kept, and a hidden file's only dot starts no extension.
TEST_P(Extension, IsTheTextAfterTheLastDotOfTheFileName) {
  const ExtensionCase& c = GetParam();
  EXPECT_EQ(extension_of(c.path), c.extension);
  EXPECT_EQ(template_format(extension_of(c.path)), c.format);
}

// "MOL2" keeps its case and matches no format, and "a.b.pdb" takes the text after the last dot.
// ".mol2" has no extension, a dot in a directory name is ignored, and a trailing dot gives an
// empty extension.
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

// "010" passes as 10, so leading zeros are allowed, while "-5" fails the size check. Each error
// text quotes the value and then gives the reason.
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
