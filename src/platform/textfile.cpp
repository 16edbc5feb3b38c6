#include "platform/textfile.hpp"

#include "platform/fd_io.hpp"
#include "platform/unicode.hpp"  // is_valid_utf8

#include <atomic>
#include <cerrno>
#include <climits>  // PATH_MAX
#include <string>

#include <fcntl.h>
#include <linux/magic.h>  // PROC_SUPER_MAGIC
#include <sys/stat.h>
#include <sys/vfs.h>      // statfs
#include <unistd.h>

namespace hlcy {

namespace fs = std::filesystem;

Result<std::string> read_text_file(const fs::path& path) {
  HLCY_TRY(FileDescriptor owned, open_for_reading(path.string()));
  const int fd = owned.fd;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t got = read_retrying(fd, buf, sizeof buf);
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

namespace {

// Where the text of one output goes, found before anything is created.
struct Target {
  enum Kind { fresh, replace, direct } kind = fresh;
  fs::path path;         // links followed, except for a direct target
  struct stat st {};     // of the file to replace
};

// /proc's links (/dev/stdout leads to /proc/self/fd/1) name open files, not paths to replace.
bool is_proc_link(const fs::path& link) {
  fs::path dir = link.parent_path();
  struct statfs fs_info {};
  return ::statfs(dir.empty() ? "." : dir.c_str(), &fs_info) == 0 && fs_info.f_type == PROC_SUPER_MAGIC;
}

Result<Target> find_target(const fs::path& given) {
  if (!given.has_filename()) return Target{Target::direct, given, {}};  // "dir/": open reports it
  fs::path p = given;
  // The kernel's own limit on links followed in one lookup; beyond it open reports ELOOP.
  constexpr int kMaxLinks = 40;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return Target{Target::fresh, p, {}};
      return fail(os_error_text(errno));
    }
    if (S_ISREG(st.st_mode)) {
      // Replacing goes by the directory's permission; a file its owner made read-only stays
      // refused, as opening it for writing would be.
      if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0) return fail(os_error_text(errno));
      return Target{Target::replace, p, st};
    }
    if (!S_ISLNK(st.st_mode) || links == kMaxLinks || is_proc_link(p)) return Target{Target::direct, given, {}};
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(n) == sizeof buf) return fail(os_error_text(ENAMETOOLONG));
    fs::path next(std::string(buf, static_cast<std::size_t>(n)));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
}

// A name beside the target that no other writer uses: hidden, with the process id and a
// counter; a name left over by a killed process is skipped.
fs::path temporary_name(const fs::path& target, unsigned attempt) {
  static std::atomic<unsigned long> counter{0};
  // Short enough that the name stays below the 255 bytes a directory entry may have.
  std::string base = target.filename().string().substr(0, 200);
  std::string name = "." + base + ".tmp" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + "-" + std::to_string(attempt);
  return target.parent_path() / name;
}

// Makes the rename itself survive a crash of the machine; a failure here loses nothing written.
void sync_directory(const fs::path& dir) {
  int fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

OutputFile::OutputFile(OutputFile&& o) noexcept
    : file(std::move(o.file)), target(std::move(o.target)), direct(o.direct), temporary(std::move(o.temporary)) {
  o.temporary.clear();
}

OutputFile::~OutputFile() {
  if (file.fd >= 0) {
    ::close(file.fd);
    file.fd = -1;
  }
  if (!temporary.empty()) ::unlink(temporary.c_str());
}

Result<OutputFile> create_output_file(const fs::path& path) {
  HLCY_TRY(const Target target, find_target(path));
  OutputFile out;
  out.target = target.path;
  if (target.kind == Target::direct) {
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    out.file = FileDescriptor(fd);
    out.direct = true;
    return out;
  }
  fs::path dir = target.path.parent_path();
  // 0666: the kernel takes the umask off, as for any new file. The unnamed file can only be
  // named later through /proc.
  int fd = ::access("/proc/self/fd", F_OK) == 0
               ? open_retrying(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)
               : -1;
  if (fd >= 0) {
    out.file = FileDescriptor(fd);
  } else {
    for (unsigned attempt = 0;; ++attempt) {
      fs::path name = temporary_name(target.path, attempt);
      fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        out.file = FileDescriptor(fd);
        out.temporary = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt == 100) return fail(os_error_text(errno));
    }
  }
  if (target.kind == Target::replace) {
    const struct stat& old = target.st;
    struct stat made {};
    // Only root may give a file away; anyone else keeps their own file, as an editor would.
    if (::fstat(out.file.fd, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid)) {
      (void)::fchown(out.file.fd, old.st_uid, old.st_gid);
    }
    if (::fchmod(out.file.fd, old.st_mode & 07777) != 0) return fail(os_error_text(errno));
  }
  return out;
}

Result<void> OutputFile::write(std::string_view text) {
  if (file.fd < 0) internal_failure("write to an output file that is closed");
  if (int e = write_all(file.fd, text); e != 0) return fail(os_error_text(e));
  return {};
}

Result<void> OutputFile::commit() {
  if (file.fd < 0) internal_failure("commit of an output file that is closed");
  if (!direct) {
    // Data first, then the name: after a crash the target is the old file or the whole new one.
    if (::fsync(file.fd) != 0) return fail(os_error_text(errno));
    if (temporary.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
      for (unsigned attempt = 0;; ++attempt) {
        fs::path name = temporary_name(target, attempt);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temporary = std::move(name);
          break;
        }
        if (errno != EEXIST || attempt == 100) return fail(os_error_text(errno));
      }
    }
  }
  int fd = file.fd;
  file.fd = -1;
  // close may report a delayed write error (NFS); EINTR leaves the descriptor closed on Linux.
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  if (direct) return {};
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  temporary.clear();
  sync_directory(target.parent_path());
  return {};
}

Result<void> write_text_file(const fs::path& path, std::string_view text) {
  HLCY_TRY(OutputFile out, create_output_file(path));
  HLCY_CHECK(out.write(text));
  return out.commit();
}

}  // namespace hlcy
