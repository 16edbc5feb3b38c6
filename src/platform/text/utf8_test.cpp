#include "platform/text/utf8.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace hlcy {
namespace {

TEST(Utf8Codec, EveryCodePointRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    utf8::append(bytes, cp);
    const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(bytes.size(), want) << static_cast<std::uint32_t>(cp);
    const utf8::Decoded d = utf8::decode_at(bytes, 0);
    ASSERT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(cp));
    ASSERT_EQ(d.len, want);
  }
}

// Every string of up to three bytes: a decoded code point must encode back to exactly the bytes
// it was read from, and the well-formed sequences of each length are as many as the code points
// that length holds (so nothing valid is rejected and nothing invalid accepted).
TEST(Utf8Codec, ShortStringsDecodeOnlyWellFormedSequences) {
  std::size_t valid[4] = {};
  std::string s(3, '\0');
  for (std::uint32_t v = 0; v < (1u << 24); ++v) {
    s[0] = static_cast<char>(v >> 16);
    s[1] = static_cast<char>(v >> 8);
    s[2] = static_cast<char>(v);
    for (std::size_t size = 1; size <= 3; ++size) {
      if (size < 3 && (v & ((1u << (8 * (3 - size))) - 1)) != 0) continue;  // each prefix once
      const std::string text = s.substr(0, size);
      const utf8::Decoded d = utf8::decode_at(text, 0);
      if (d.cp == utf8::kInvalid) {
        ASSERT_EQ(d.len, 1u);
        continue;
      }
      const utf8::Decoded shape = utf8::decode_shape_at(text, 0);
      ASSERT_EQ(static_cast<std::uint32_t>(shape.cp), static_cast<std::uint32_t>(d.cp)) << v;
      ASSERT_EQ(shape.len, d.len) << v;
      std::string back;
      utf8::append(back, d.cp);
      ASSERT_EQ(back, text.substr(0, d.len)) << v;
      if (d.len == size) ++valid[size];
    }
  }
  EXPECT_EQ(valid[1], 0x80u);
  EXPECT_EQ(valid[2], 0x800u - 0x80u);
  EXPECT_EQ(valid[3], 0x10000u - 0x800u - 0x800u);  // less the surrogates
}

TEST(Utf8Codec, RejectsMalformedFourByteForms) {
  struct Case {
    const char* bytes;
    char32_t cp;
  };
  const Case cases[] = {
      {"\xf0\x90\x80\x80", 0x10000},   {"\xf4\x8f\xbf\xbf", 0x10FFFF},  {"\xf0\x8f\xbf\xbf", utf8::kInvalid},
      {"\xf4\x90\x80\x80", utf8::kInvalid}, {"\xf5\x80\x80\x80", utf8::kInvalid}, {"\xf8\x88\x80\x80", utf8::kInvalid},
      {"\xf8\x90\x80\x80", utf8::kInvalid},
      {"\xf0\x90\x80", utf8::kInvalid},     {"\xf0\x90\x80\x41", utf8::kInvalid},
  };
  for (const Case& c : cases) {
    const utf8::Decoded d = utf8::decode_at(c.bytes, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(c.cp)) << c.bytes;
    EXPECT_EQ(d.len, c.cp == utf8::kInvalid ? 1u : 4u) << c.bytes;
  }
}

// Read by shape, the forms the strict decoder refuses are code points; broken ones are still not.
TEST(Utf8Codec, ShapeReadingTakesMalformedForms) {
  struct Case {
    const char* bytes;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"\xc0\xaf", 0x2F, 2},         {"\xe0\x80\xaf", 0x2F, 3},      {"\xed\xa0\x80", 0xD800, 3},
      {"\xf4\x90\x80\x80", 0x110000, 4}, {"\xf8\x90\x80\x80", 0x10000, 4}, {"\xff\x80\x80\x80", 0x1C0000, 4},
      {"\x80", utf8::kInvalid, 1},    {"\xc3", utf8::kInvalid, 1},     {"\xe2\x82(", utf8::kInvalid, 1},
  };
  for (const Case& c : cases) {
    const utf8::Decoded d = utf8::decode_shape_at(c.bytes, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(c.cp)) << c.bytes;
    EXPECT_EQ(d.len, c.len) << c.bytes;
    EXPECT_EQ(static_cast<std::uint32_t>(utf8::decode_at(c.bytes, 0).cp), static_cast<std::uint32_t>(utf8::kInvalid));
  }
}

}  // namespace
}  // namespace hlcy
