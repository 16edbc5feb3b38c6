"""Writes src/platform/text/unicode_tables.hpp from the running Python's Unicode database.

The lower-case map is str.lower() of each code point alone (U+0130 lowers to two code points and is
handled in code). The Cased and Case_Ignorable sets, which the final-sigma rule needs, are read
back from str.lower()'s own final-sigma decisions, since unicodedata does not expose them:
  "A" + c + "Σ" lowers to a final sigma  <=>  c is Case_Ignorable or Cased
  c + "Σ" lowers to a final sigma        <=>  c is Cased and not Case_Ignorable
"""
import sys
import unicodedata

FINAL = "\u03c2"


def ranges(pred):
    out, start = [], None
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            ok = False
        else:
            ok = pred(c)
        if ok and start is None:
            start = c
        if not ok and start is not None:
            out.append((start, c - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def main(path):
    lower = []
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF or c == 0x130:
            continue
        low = chr(c).lower()
        if low != chr(c):
            assert len(low) == 1, hex(c)
            lower.append((c, ord(low)))
    cased = ranges(lambda c: (chr(c) + "\u03a3").lower()[-1] == FINAL)
    either = ranges(lambda c: ("A" + chr(c) + "\u03a3").lower()[-1] == FINAL)
    cased_set = set()
    for lo, hi in cased:
        cased_set.update(range(lo, hi + 1))
    either_set = set()
    for lo, hi in either:
        either_set.update(range(lo, hi + 1))
    ignorable = ranges(lambda c: c in either_set and c not in cased_set)

    with open(path, "w", encoding="utf-8") as f:
        f.write("// Unicode " + unicodedata.unidata_version + " case data for unicode.cpp, written by\n")
        f.write("// scripts/gen_unicode_tables.py; do not edit by hand.\n")
        f.write("#pragma once\n\n#include <array>\n#include <cstdint>\n\nnamespace hlcy::unicode_data {\n\n")
        f.write("struct CaseMap { std::uint32_t from; std::uint32_t to; };\n")
        f.write("struct Range { std::uint32_t lo; std::uint32_t hi; };\n\n")
        f.write("// Code points whose lower case is one other code point, ascending.\n")
        f.write(f"inline constexpr std::array<CaseMap, {len(lower)}> kLower{{{{\n")
        for a, b in lower:
            f.write(f"    {{0x{a:X}, 0x{b:X}}},\n")
        f.write("}};\n\n")
        f.write("// Cased and not Case_Ignorable, ascending inclusive ranges.\n")
        f.write(f"inline constexpr std::array<Range, {len(cased)}> kCased{{{{\n")
        for a, b in cased:
            f.write(f"    {{0x{a:X}, 0x{b:X}}},\n")
        f.write("}};\n\n")
        f.write("// Case_Ignorable, ascending inclusive ranges.\n")
        f.write(f"inline constexpr std::array<Range, {len(ignorable)}> kCaseIgnorable{{{{\n")
        for a, b in ignorable:
            f.write(f"    {{0x{a:X}, 0x{b:X}}},\n")
        f.write("}};\n\n")
        f.write(f"static_assert(kLower.size() == {len(lower)});\n")
        f.write("\n}  // namespace hlcy::unicode_data\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/platform/text/unicode_tables.hpp")
