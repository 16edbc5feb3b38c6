"""Writes src/platform/text/unicode_upper_tables.hpp from the running Python's Unicode database.

The upper-case map is str.upper() of each code point alone: the simple mappings of UnicodeData and
the unconditional ones of SpecialCasing ("ß" becomes "SS", "ŉ" becomes "ʼN"), which is what full
upper-casing applies. Run it with the Python whose Unicode version unicode_tables.hpp was made
from, so that both directions follow one version.
"""
import sys
import unicodedata


def main(path):
    single, multi = [], []
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        up = chr(c).upper()
        if up == chr(c):
            continue
        if len(up) == 1:
            single.append((c, ord(up)))
        else:
            assert len(up) <= 3, hex(c)
            multi.append((c, [ord(u) for u in up]))

    with open(path, "w", encoding="utf-8") as f:
        f.write("// Unicode " + unicodedata.unidata_version + " upper-case data for unicode_upper.cpp, written by\n")
        f.write("// scripts/gen_unicode_upper_tables.py; do not edit by hand.\n")
        f.write("#pragma once\n\n#include <array>\n#include <cstdint>\n\nnamespace hlcy::unicode_upper_data {\n\n")
        f.write("struct UpperMap { std::uint32_t from; std::uint32_t to; };\n")
        f.write("struct UpperMulti { std::uint32_t from; std::uint8_t count; std::array<std::uint32_t, 3> to; };\n\n")
        f.write("// Code points whose upper case is one other code point, ascending.\n")
        f.write(f"inline constexpr std::array<UpperMap, {len(single)}> kUpper{{{{\n")
        for a, b in single:
            f.write(f"    {{0x{a:X}, 0x{b:X}}},\n")
        f.write("}};\n\n")
        f.write("// Code points whose upper case is two or three code points, ascending.\n")
        f.write(f"inline constexpr std::array<UpperMulti, {len(multi)}> kUpperMulti{{{{\n")
        for a, seq in multi:
            padded = seq + [0] * (3 - len(seq))
            f.write(f"    {{0x{a:X}, {len(seq)}, {{0x{padded[0]:X}, 0x{padded[1]:X}, 0x{padded[2]:X}}}}},\n")
        f.write("}};\n\n")
        f.write(f"static_assert(kUpper.size() == {len(single)});\n")
        f.write(f"static_assert(kUpperMulti.size() == {len(multi)});\n")
        f.write("\n}  // namespace hlcy::unicode_upper_data\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/platform/text/unicode_upper_tables.hpp")
