// Whole-file reading and writing for the classes' from_file/to_file, and the file-kind rule that
// picks a format from a path's extension.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace hlcy::py {

// The whole file as UTF-8 text; the error carries the operating system's text (or says the bytes
// are not UTF-8).
Result<std::string> read_text_file(const std::string& path);
// Creates or truncates the file and writes the text in one piece.
Result<void> write_text_file(const std::string& path, std::string_view text);

// The text after the last "." of the path's final component, lower-cased; empty when there is
// none ("name", ".mol2", "dir/..").
std::string extension_kind(std::string_view path);

// ASCII lower case, as the file kinds are compared.
std::string ascii_lower(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace hlcy::py
