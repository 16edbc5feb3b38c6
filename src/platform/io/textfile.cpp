#include "platform/io/textfile.hpp"

#include "platform/base/memory.hpp"
#include "platform/io/fd_io.hpp"
#include "platform/text/format.hpp"   // debug_quoted
#include "platform/text/unicode.hpp"  // is_valid_utf8

#include <atomic>
#include <cerrno>
#include <climits>  // PATH_MAX
#include <cstdlib>  // realpath
#include <optional>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>  // PROC_SUPER_MAGIC
#include <sys/stat.h>
#include <sys/vfs.h>      // statfs
#include <unistd.h>

namespace hlcy {

namespace fs = std::filesystem;

Result<std::string> read_text_file(const fs::path& path) { return read_text_file(path, physical_memory_bytes()); }

Result<std::string> read_text_file(const fs::path& path, std::uint64_t memory_bytes) {
  HLCY_TRY(FileDescriptor owned, open_for_reading(path.string()));
  const int fd = owned.fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return fail("not a regular file or a pipe");
  const std::string what = "Reading " + debug_quoted(path.string());
  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    HLCY_CHECK(check_memory(static_cast<std::uint64_t>(st.st_size), what, memory_bytes));
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  // The same limit while reading: a pipe tells no size, and a file may grow (or, in /proc, tell 0).
  char buf[65536];
  for (;;) {
    ssize_t got = read_retrying(fd, buf, sizeof buf);
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) break;
    HLCY_CHECK(check_memory(bytes_plus(text.size(), static_cast<std::uint64_t>(got)), what, memory_bytes));
    text.append(buf, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

namespace {

// Where the text of one output goes, found before anything is created.
struct Target {
  enum Kind { fresh, replace, direct, descriptor } kind = fresh;
  fs::path path;         // links followed (for a direct target, those that are followed by hand)
  struct stat st {};     // of the file to replace
  int fd = -1;           // the descriptor of this process that a descriptor target names
};

const char* directory_or_dot(const fs::path& dir) { return dir.empty() ? "." : dir.c_str(); }

bool on_proc(const fs::path& dir) {
  struct statfs fs_info {};
  return ::statfs(directory_or_dot(dir), &fs_info) == 0 && fs_info.f_type == PROC_SUPER_MAGIC;
}

// /proc's links (/dev/stdout leads to /proc/self/fd/1) name open files, not paths to replace.
bool is_proc_link(const fs::path& link) { return on_proc(link.parent_path()); }

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// N when `p` is an entry of this process's descriptor directory, /proc/self/fd/N in any of its
// spellings (/dev/fd/N, /proc/<pid>/fd/N, /proc/thread-self/fd/N), whether N is open or not.
std::optional<int> own_descriptor(const fs::path& p) {
  const std::string name = p.filename().string();
  if (!all_digits(name) || name.size() > 9) return std::nullopt;
  const fs::path dir = p.parent_path();
  if (!on_proc(dir)) return std::nullopt;
  char real[PATH_MAX];
  if (::realpath(directory_or_dot(dir), real) == nullptr) return std::nullopt;
  const std::string_view r(real);
  const std::string self = "/proc/" + std::to_string(::getpid());
  bool own = r == self + "/fd";
  if (!own && r.starts_with(self + "/task/") && r.ends_with("/fd")) {
    std::string_view tid = r.substr(self.size() + 6);
    own = all_digits(tid.substr(0, tid.size() - 3));
  }
  if (!own) return std::nullopt;
  return std::stoi(name);
}

// The kernel's protected_symlinks rule, applied whatever the sysctl says, since a link followed
// here by hand never meets the kernel's check: in a sticky world-writable directory a link is
// followed only when its owner is the caller or the directory's owner.
Result<void> may_follow(const fs::path& link, const struct stat& link_st) {
  struct stat dir_st {};
  if (::stat(directory_or_dot(link.parent_path()), &dir_st) != 0) return fail(os_error_text(errno));
  const bool shared = (dir_st.st_mode & S_ISVTX) != 0 && (dir_st.st_mode & S_IWOTH) != 0;
  if (!shared || link_st.st_uid == ::geteuid() || link_st.st_uid == dir_st.st_uid) return {};
  return fail("refusing to follow the symbolic link {}: it belongs to another user in a sticky world-writable directory",
              debug_quoted(link.string()));
}

Result<Target> find_target(const fs::path& given) {
  if (!given.has_filename()) return Target{Target::direct, given, {}, -1};  // "dir/": open reports it
  fs::path p = given;
  // The kernel's own limit on links followed in one lookup; beyond it open reports ELOOP.
  constexpr int kMaxLinks = 40;
  for (int links = 0;; ++links) {
    if (std::optional<int> fd = own_descriptor(p)) return Target{Target::descriptor, p, {}, *fd};
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return Target{Target::fresh, p, {}, -1};
      return fail(os_error_text(errno));
    }
    if (S_ISREG(st.st_mode)) {
      // Replacing goes by the directory's permission; a file its owner made read-only stays
      // refused, as opening it for writing would be.
      if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0) return fail(os_error_text(errno));
      return Target{Target::replace, p, st, -1};
    }
    if (!S_ISLNK(st.st_mode)) return Target{Target::direct, p, {}, -1};
    HLCY_CHECK(may_follow(p, st));
    if (links == kMaxLinks || is_proc_link(p)) return Target{Target::direct, p, {}, -1};
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(n) == sizeof buf) return fail(os_error_text(ENAMETOOLONG));
    fs::path next(std::string(buf, static_cast<std::size_t>(n)));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
}

// A descriptor target must be open for writing; 0, or the errno open(2) of it would give.
int descriptor_error(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return EBADF;
  const int mode = flags & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR ? 0 : EBADF;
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
  int fd = open_retrying(directory_or_dot(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  if (target.kind == Target::descriptor) {
    // A copy of the descriptor shares its offset and its O_APPEND: the text lands where the
    // descriptor's next write would, and nothing before it is lost.
    if (int e = descriptor_error(target.fd); e != 0) return fail(os_error_text(e));
    int fd = ::fcntl(target.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(os_error_text(errno));
    out.file = FileDescriptor(fd);
    out.direct = true;
    return out;
  }
  if (target.kind == Target::direct) {
    int fd = open_retrying(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    out.file = FileDescriptor(fd);
    out.direct = true;
    return out;
  }
  fs::path dir = target.path.parent_path();
  // 0666: the kernel takes the umask off, as for any new file. The unnamed file can only be
  // named later through /proc.
  int fd = ::access("/proc/self/fd", F_OK) == 0
               ? open_retrying(directory_or_dot(dir), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)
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

Result<void> check_output_file(const fs::path& path) {
  HLCY_TRY(const Target target, find_target(path));
  auto check = [](int ok) -> Result<void> {
    if (ok != 0) return fail(os_error_text(errno));
    return {};
  };
  switch (target.kind) {
    case Target::descriptor:
      if (int e = descriptor_error(target.fd); e != 0) return fail(os_error_text(e));
      return {};
    case Target::direct: {
      // What open(2) gives "" and "dir/".
      if (target.path.empty()) return fail(os_error_text(ENOENT));
      if (!target.path.has_filename()) return fail(os_error_text(EISDIR));
      struct stat st {};
      HLCY_CHECK(check(::stat(target.path.c_str(), &st)));
      if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
      return check(::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS));
    }
    case Target::fresh:
    case Target::replace: {
      // The new file is made in the target's directory and renamed there.
      const fs::path parent = target.path.parent_path();
      const char* dir = directory_or_dot(parent);
      struct stat st {};
      HLCY_CHECK(check(::stat(dir, &st)));
      if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
      return check(::faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS));
    }
  }
  return {};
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
