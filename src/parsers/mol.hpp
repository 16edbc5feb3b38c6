// MOL V2000 connection tables: reading the first record of a MOL or SD text into a template and
// writing a template as MOL V2000.
//
// Tolerated on reading: "\r\n" line ends; a last line without "\n"; atom lines shorter than 34
// bytes and bond lines shorter than 6 bytes (skipped, but counted in their block); unreadable
// bond atom numbers and bond types (taken as 0 and single); bonds naming atom 0
// (dropped); an unreadable atom-block charge field (no charge). Formal charges come from the
// "M  CHG" lines when the record has any, else from the atom block's charge field; of the other
// property lines and what follows "M  END" nothing is read. V3000 is refused, and so is a counts
// line whose counts are not numbers (the text is no molfile), and a bond or a charge line naming
// an atom beyond those read, since it would index no atom.
#pragma once

#include <string>
#include <string_view>

#include "core/model/types.hpp"
#include "platform/base/error.hpp"

namespace hlcy::mol {

// The first record of `text` as a template; atoms are untyped ("XX"), carry their formal charges,
// no partial charges and the record's first line (trimmed) as res_name.
Result<MoleculeTemplate> parse_mol(std::string_view text);

// The template as MOL V2000 text with `name` as its first line (a line break in it written as
// "_"); every line ends with "\n". Formal
// charges go both into the atom block's charge field (when it can hold them) and into "M  CHG"
// lines. Refused when the counts would not fit their three columns (more than 999 atoms or bonds)
// or a formal charge lies outside -15 to +15.
Result<std::string> write_mol(const MoleculeTemplate& tmpl, std::string_view name);

}  // namespace hlcy::mol
