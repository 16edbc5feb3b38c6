// The file-kind rule of the classes' from_file/to_file: a format picked from a path's extension.
#pragma once

#include <string>
#include <string_view>

namespace hlcy::py {

// The text after the last "." of the path's final component, lower-cased; empty when there is
// none ("name", ".mol2", "dir/.."); "a.mol2/." has the extension of a.mol2.
std::string extension_kind(std::string_view path);

}  // namespace hlcy::py
