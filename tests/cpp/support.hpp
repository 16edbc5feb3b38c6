// Helpers the C++ tests share: capturing what a call prints, checking vectors, a reader's failure or
// its bonds, central differences of an energy, and the reproducible random numbers and zero-filled
// arrays of the analysis tests. Header only, so that every test binary (engines included) can
// use it without linking more than it does.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/error.hpp"
#include "platform/geometry/array3.hpp"
#include "platform/geometry/vec3.hpp"
#include "platform/io/out.hpp"

namespace hlcy::test {

// ---- what a call prints ----

// Sends one file descriptor to an unnamed temporary file while it lives. The descriptor is put
// back also when the body throws, so that a failing test does not lose the runner's output.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd), file_(std::tmpfile()), saved_(::dup(fd)) {
    if (file_ != nullptr) ::dup2(::fileno(file_), fd_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }

  // Puts the descriptor back and returns everything written to it.
  std::string finish() {
    restore();
    std::string text;
    if (file_ == nullptr) return text;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    hlcy::out_flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  std::FILE* file_;
  int saved_;
};

struct Captured {
  std::string out;  // file descriptor 1
  std::string err;  // file descriptor 2
};

// What `f` writes to file descriptors 1 and 2, the system's own writer flushed before and after.
template <class F>
Captured capture_output(F&& f) {
  hlcy::out_flush();
  std::fflush(stdout);
  std::fflush(stderr);
  Redirect out(1), err(2);
  std::forward<F>(f)();
  std::string out_text = out.finish();
  return {std::move(out_text), err.finish()};
}

// What `f` writes to file descriptor 1.
template <class F>
std::string capture_stdout(F&& f) {
  hlcy::out_flush();
  std::fflush(stdout);
  Redirect out(1);
  std::forward<F>(f)();
  return out.finish();
}

// ---- readers ----

// One text a reader must refuse, and the outermost message it must refuse it with.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
};

inline std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }

// Two vectors equal component by component within `tol`.
inline void expect_near(const Vec3& a, const Vec3& b, double tol = 1e-12) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << "component " << k;
}

// The read failed with exactly `message` and no wrapped causes.
template <class T>
void expect_failure(const Result<T>& r, std::string_view message) {
  ASSERT_FALSE(r.has_value()) << "the text was read";
  EXPECT_EQ(r.error().message, message);
  EXPECT_TRUE(r.error().context.empty());
}

// Bonds equal field by field, in order (any record with `a`, `b` and `order`).
template <class Bond>
void expect_bonds(const std::vector<Bond>& got, const std::vector<Bond>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(got[k].a, want[k].a) << "bond " << k;
    EXPECT_EQ(got[k].b, want[k].b) << "bond " << k;
    EXPECT_EQ(got[k].order, want[k].order) << "bond " << k;
  }
}

// What MDAnalysis read from one fixture of tests/data/traj (make_references.py writes
// reference_positions.txt there): the shape, and per frame one row of the six box dimensions
// (a, b, c in Å, alpha, beta, gamma in degrees) followed by x y z of atoms 0, 1 and the last.
struct TrajReference {
  std::size_t frames = 0, atoms = 0;
  std::vector<std::vector<double>> rows;
};

inline TrajReference read_traj_reference(const std::string& file_name) {
  std::ifstream in(std::string(HLCY_TEST_DATA) + "/traj/reference_positions.txt");
  EXPECT_TRUE(in.good());
  TrajReference ref;
  bool mine = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "file") {
      std::string file;
      ls >> file;
      mine = file == file_name;
    } else if (mine && key == "shape") {
      ls >> ref.frames >> ref.atoms;
    } else if (mine && key == "frame") {
      int f;
      ls >> f;
      std::vector<double> row;
      for (double x; ls >> x;) row.push_back(x);
      ref.rows.push_back(std::move(row));
    }
  }
  return ref;
}

// ---- forces ----

// Central differences of an energy over every coordinate of `n` points: the force on point m is
// −dE/dx_m. `position(m)` gives point m's coordinates by reference; each is moved by ±h and put
// back around the two evaluations of `energy()`.
template <class Position, class Energy>
std::vector<Vec3> central_difference_forces(std::size_t n, Position&& position, Energy&& energy, double h) {
  std::vector<Vec3> f(n);
  for (std::size_t m = 0; m < n; ++m)
    for (int k = 0; k < 3; ++k) {
      double& x = position(m)[k];
      const double keep = x;
      x = keep + h;
      const double ep = energy();
      x = keep - h;
      const double em = energy();
      x = keep;
      f[m][k] = -(ep - em) / (2.0 * h);
    }
  return f;
}

// ---- analysis inputs ----

// The generator the MDAnalysis reference script uses (tests/data/make_analysis_reference.py), so
// that the C++ tests and the reference draw the same points.
struct Lcg {
  std::uint64_t x;
  double uniform() {
    x = 6364136223846793005ULL * x + 1442695040888963407ULL;
    return static_cast<double>(x >> 11) * 0x1p-53;
  }
};

// A zero-filled array of a size the tests know to be allocatable.
inline Array3 zeros(std::size_t a, std::size_t b, std::size_t c) { return expect_ok(Array3::zeros(a, b, c)); }

}  // namespace hlcy::test
