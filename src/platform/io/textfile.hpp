// Whole-file text input and output: a file is read into one string (checked to be UTF-8), and a
// file is written whole or not at all, so parsers and writers work on text in memory and a user's
// earlier file never gives way to a part-written one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/io/fd_io.hpp"  // FileDescriptor, os_error_text

namespace hlcy {

// Reads the whole file. Errors: the operating system's text (see os_error_text), or
// "stream did not contain valid UTF-8" when the bytes are not UTF-8. Only a regular file or a
// pipe is read: a directory gives "Is a directory (os error 21)", a device or a socket "not a
// regular file or a pipe" (/dev/zero would never end). A text larger than physical memory fails
// with the memory check's message: a regular file before anything is read, a pipe once that much
// has come through it.
Result<std::string> read_text_file(const std::filesystem::path& path);
// The same with the memory the text may take given in bytes (0: no limit).
Result<std::string> read_text_file(const std::filesystem::path& path, std::uint64_t memory_bytes);

// A file being written. The text goes to a temporary file in the target's directory, which is
// flushed to the disk and renamed over the target only by `commit`; dropped before that, it
// removes the temporary file, so the target stays exactly as it was. A kill at any moment thus
// leaves the old file or the whole new one. A symbolic link is followed: the file it leads to is
// replaced and the link stays. A new file gets the mode open(2) would give it (0666 less the
// umask); a replaced file keeps its mode and, where permitted, its owner. A target that is not a
// regular file (a terminal, a pipe, a device) is written directly. /dev/stdout, /dev/fd/N and
// /proc/self/fd/N, and links to them, name a descriptor this process has open: the text goes to
// that descriptor at its offset, nothing truncated, so "-o /dev/stdout >> log" keeps the log.
// A link in a sticky world-writable directory (/tmp) is followed only when it belongs to the
// caller or to the directory's owner, as the kernel's protected_symlinks rule has it: another
// user's link there may lead anywhere the caller may write.
struct OutputFile {
  FileDescriptor file;
  std::filesystem::path target;     // where the text ends up, links followed
  bool direct = false;              // the target itself is being written
  // The temporary file's name. Where the file system allows, the temporary file has none until
  // `commit` (O_TMPFILE), so a kill leaves nothing behind.
  std::filesystem::path temporary;

  OutputFile() = default;
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Appends `text`. The error is the operating system's text.
  Result<void> write(std::string_view text);
  // Makes the written text the target's content. The error is the operating system's text; the
  // target is then unchanged.
  Result<void> commit();
};

// Opens `path` for writing as OutputFile describes. The error is the operating system's text,
// or for a link that is not followed "refusing to follow the symbolic link {:?}: it belongs to
// another user in a sticky world-writable directory".
Result<OutputFile> create_output_file(const std::filesystem::path& path);

// Tells, creating nothing, whether create_output_file(path) would get past its checks: the links
// may be followed, the directory exists and may be written, the file or descriptor may be
// written. A command runs this before its work, so that a typing error costs nothing.
Result<void> check_output_file(const std::filesystem::path& path);

// Writes `text` as the whole content of the file (create_output_file, write, commit).
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace hlcy
