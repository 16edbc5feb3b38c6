// Whole-file text input and output: a file is read into one string (checked to be UTF-8) and
// written from one string, so parsers and writers work on text in memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace hlcy {

// The operating system's text for an errno value, in the form "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// Reads the whole file. Errors: the operating system's text (see os_error_text), or
// "stream did not contain valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates or truncates the file and writes `text` in one piece. The error is the operating
// system's text; a file whose writing failed part-way is removed rather than left truncated.
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace hlcy
