// MOL V2000 connection tables: reading the first record of a MOL or SD text into a template and
// writing a template as MOL V2000.
//
// Tolerated on reading: "\r\n" line ends; a last line without "\n"; atom lines shorter than 34
// bytes and bond lines shorter than 6 bytes (skipped, but counted in their block); unreadable
// counts, bond atom numbers and bond types (taken as 0, 0 and single); bonds naming atom 0
// (dropped). Everything after the bond block is ignored. V3000 is refused, and so is a bond naming
// an atom beyond those read, since it would index no atom.
#pragma once

#include <string>
#include <string_view>

#include "core/builder/types.hpp"
#include "platform/error.hpp"

namespace hlcy::mol {

// The first record of `text` as a template; atoms are untyped ("XX"), uncharged and carry the
// record's first line (trimmed) as res_name.
Result<MoleculeTemplate> parse_mol(std::string_view text);

// The template as MOL V2000 text with `name` as its first line; every line ends with "\n".
std::string write_mol(const MoleculeTemplate& tmpl, std::string_view name);

}  // namespace hlcy::mol
