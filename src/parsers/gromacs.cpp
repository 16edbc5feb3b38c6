#include "parsers/gromacs.hpp"

#include <array>
#include <iterator>   // std::size
#include <new>        // std::bad_alloc
#include <cstring>    // std::memcpy
#include <stdexcept>  // std::length_error
#include <utility>

#include "parsers/frame_arrays.hpp"
#include "platform/elements.hpp"
#include "platform/numparse.hpp"
#include "platform/text.hpp"
#include "platform/text_scan.hpp"
#include "platform/unicode.hpp"  // is_valid_utf8
#include "platform/unicode_upper.hpp"

namespace hlcy::gromacs {
namespace {


// Bytes [lo, hi) of a line, clipped to its length.
std::string_view field(std::string_view line, std::size_t lo, std::size_t hi) {
  if (lo >= line.size()) return {};
  return line.substr(lo, std::min(hi, line.size()) - lo);
}

std::optional<Vec3> parse_position(std::string_view line) {
  Vec3 p;
  for (int a = 0; a < 3; ++a) {
    auto v = parse_f64(trim(field(line, 20 + 8 * a, 28 + 8 * a)));
    if (!v) return std::nullopt;
    p[a] = *v * 10.0;
  }
  return p;
}

Result<GromacsTrajectory> read_header(TextSource source) {
  GromacsTrajectory traj;
  LineCursor cursor = line_cursor(source, 0);
  std::string_view line;
  auto next = [&]() -> Result<bool> {
    auto got = cursor.next(line);
    if (got && *got && !is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return got;
  };
  HLCY_TRY(bool got, next());
  if (!got) return fail("Empty GRO file");
  HLCY_CHECK(next());
  HLCY_TRY(std::size_t n, parse_usize(trim(line)));
  for (std::size_t i = 0; i < n; ++i) {
    HLCY_CHECK(next());
    if (line.size() < 20) return fail("Malformed GRO line at atom {}", i);
    AtomInfo a;
    a.element = guess_element(trim(field(line, 10, 15)));
    a.res_name = std::string(trim(field(line, 5, 10)));
    a.index = i;
    a.type_id = 0;
    traj.atoms.push_back(std::move(a));
    traj.has_position.push_back(line.size() >= 44);
  }
  traj.source = std::move(source);
  return traj;
}

// ---- where the frames are ----

// The lines of one frame.
struct FrameSpan {
  std::uint64_t start = 0;  // the title line
  std::uint64_t atoms = 0;  // the first atom line
  std::size_t n_lines = 0;  // atom lines
  std::uint64_t box = 0;    // the box line
  std::uint64_t end = 0;    // just after the box line
  Mat3 cell{};
};

std::string shown(std::string_view line) { return std::string(trim(line)); }

// The frame whose title line starts at `start`; nothing where the reading of frames ends (end of
// the file, or a count or box that cannot be read). Unless `exact`, the box line is looked for
// where it is when every atom line is as long as the first; a guess that does not hold up here is
// counted out line by line, and the parse of the atom lines checks the rest. For the first frame,
// `why` says what ended the reading.
// The title and count lines of the frame starting at `start`: the span up to its atom lines.
std::optional<FrameSpan> frame_head(LineCursor& cursor, std::uint64_t start) {
  std::string_view line;
  auto read = [&] {
    auto got = cursor.next(line);
    return got && *got && is_valid_utf8(line);
  };
  if (!read()) return std::nullopt;  // title
  if (!read()) return std::nullopt;
  auto m = parse_usize(trim(line));
  if (!m) return std::nullopt;
  FrameSpan f;
  f.start = start;
  f.atoms = cursor.pos;
  f.n_lines = *m;
  f.box = f.atoms;
  return f;
}

std::optional<FrameSpan> locate_frame(const TextSource& source, std::uint64_t start, bool exact, std::optional<Error>* why) {
  LineCursor cursor = line_cursor(source, start, 4096);
  std::string_view line;
  auto read = [&](std::string_view& l) {
    auto got = cursor.next(l);
    return got && *got && is_valid_utf8(l);
  };
  auto head = frame_head(cursor, start);
  if (!head) return std::nullopt;
  FrameSpan f = *head;
  bool guessed = false;
  if (!exact && f.n_lines > 0 && read(line) && line.back() == '\n') {
    const std::uint64_t len = line.size();
    if (f.n_lines <= (source.size - f.atoms) / len) {
      const std::uint64_t box = f.atoms + f.n_lines * len;
      std::string buf;
      auto before = read_at(source, box - 1, 1, buf);
      if (before && before->size() == 1 && (*before)[0] == '\n') {
        cursor = line_cursor(source, box, 4096);
        guessed = true;
      }
    }
  }
  if (!guessed) {
    cursor = line_cursor(source, f.atoms, LineCursor::kWindow);
    for (std::size_t i = 0; i < f.n_lines; ++i) {
      std::string_view atom;
      auto got = cursor.next(atom);
      // At the end of the file the box line is missing too: the frame is lost either way.
      if (!got || !*got) return std::nullopt;
    }
  }
  f.box = cursor.pos;
  const std::uint64_t box_line_number = 3 + static_cast<std::uint64_t>(f.n_lines);
  auto got = cursor.next(line);
  if (!got || !*got) {
    if (guessed) return locate_frame(source, start, true, why);
    if (why) *why = Error{fmt::format("The GRO file ends before the box line of its first frame (line {})", box_line_number), {}};
    return std::nullopt;
  }
  auto cell = is_valid_utf8(line) ? parse_box(line) : std::nullopt;
  if (!cell) {
    if (guessed) return locate_frame(source, start, true, why);
    if (why) {
      *why = is_valid_utf8(line)
                 ? Error{fmt::format("Cannot read the box on GRO line {}: '{}'", box_line_number, shown(line)), {}}
                 : Error{"stream did not contain valid UTF-8", {}};
    }
    return std::nullopt;
  }
  f.cell = *cell;
  f.end = cursor.pos;
  return f;
}

// The frames from the one starting at `start` on, as far as they can be found.
std::vector<FrameSpan> locate_frames(const TextSource& source, std::uint64_t start, bool exact, std::optional<Error>* why) {
  std::vector<FrameSpan> spans;
  for (;;) {
    auto f = locate_frame(source, start, exact, spans.empty() ? why : nullptr);
    if (!f) return spans;
    start = f->end;
    spans.push_back(*f);
  }
}

// ---- one frame's atom lines ----

struct FrameParse {
  std::size_t n_positions = 0;
  bool failed = false;      // a line that cannot be read: the trajectory ends before this frame
  bool misplaced = false;   // the atom lines do not end where the box line was guessed
  std::size_t bad_atom = 0;  // the atom line that failed, and its text
  std::string bad_text;
};

// Atom lines of 44 bytes or more give positions, handed to `on_position(k, p)` for k = 0, 1, ….
template <class OnPosition>
FrameParse parse_frame(const TextSource& source, const FrameSpan& span, OnPosition&& on_position) {
  FrameParse r;
  LineCursor cursor = line_cursor(source, span.atoms,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(span.box - span.atoms + 1, LineCursor::kWindow)));
  std::string_view line;
  for (std::size_t i = 0; i < span.n_lines; ++i) {
    auto got = cursor.next(line);
    if (!got || !*got || !is_valid_utf8(line)) {
      r.failed = true;
      r.bad_atom = i;
      return r;
    }
    if (line.size() < 44) continue;
    auto p = parse_position(line);
    if (!p) {
      r.failed = true;
      r.bad_atom = i;
      r.bad_text = shown(line);
      return r;
    }
    on_position(r.n_positions++, *p);
  }
  r.misplaced = cursor.pos != span.box;
  return r;
}

// Why the first frame could not be read: its first bad atom line, else what `why` says.
Error bad_first_frame(const FrameParse& p, std::optional<Error> why) {
  if (p.failed && !p.bad_text.empty())
    return Error{fmt::format("Cannot read the coordinates on GRO line {}: '{}'", 3 + p.bad_atom, p.bad_text), {}};
  if (why) return std::move(*why);
  return Error{"No frames found in GRO file", {}};
}

// The first frame's box line could not be found or read: its atom lines come first.
Error first_frame_error(const TextSource& source, std::optional<Error> why) {
  LineCursor cursor = line_cursor(source, 0, 4096);
  FrameParse p;
  if (auto head = frame_head(cursor, 0)) p = parse_frame(source, *head, [](std::size_t, const Vec3&) {});
  return bad_first_frame(p, std::move(why));
}

}  // namespace

std::string guess_element(std::string_view atom_name) {
  if (atom_name.empty()) return "X";
  // Full upper-casing: "ß" and the ligatures become ASCII letters; a character cut off by the
  // fixed column is copied as it is.
  std::string upper = unicode_upper(atom_name);
  if (upper.size() >= 2) {
    std::string_view two = std::string_view(upper).substr(0, 2);
    for (const ElementInfo& e : kPeriodicTable)
      if (e.symbol.size() == 2 && ascii_iequals(e.symbol, two)) return std::string(e.symbol);
  }
  if (!upper.empty()) {
    std::string_view one = std::string_view(upper).substr(0, 1);
    for (const ElementInfo& e : kPeriodicTable)
      if (e.symbol.size() == 1 && ascii_iequals(e.symbol, one)) return std::string(e.symbol);
  }
  return "X";
}

Result<GromacsTrajectory> GromacsTrajectory::open(const std::string& path) {
  HLCY_TRY(TextSource source, open_text_source(path));
  try {
    return read_header(std::move(source));
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate memory for the atoms of the GRO file");
  }
}

Result<GromacsTrajectory> GromacsTrajectory::open_text(std::string_view text) {
  try {
    return read_header(text_source_from_text(text));
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate memory for the atoms of the GRO file");
  }
}

std::optional<Mat3> parse_box(std::string_view line) {
  std::array<std::string_view, 9> t{};
  std::size_t count = 0;
  auto tokens = scan::space_tokens(line);
  for (auto tok = tokens.next(); !tok.empty(); tok = tokens.next()) {
    if (count < t.size()) t[count] = tok;
    if (++count > t.size()) break;
  }
  if (count < 3) return std::nullopt;
  // v1(x) v2(y) v3(z) v1(y) v1(z) v2(x) v2(z) v3(x) v3(y): (row, column) of each number.
  constexpr int kRow[9] = {0, 1, 2, 0, 0, 1, 1, 2, 2};
  constexpr int kCol[9] = {0, 1, 2, 1, 2, 0, 2, 0, 1};
  Mat3 cell{};
  const std::size_t used = count == 9 ? 9 : 3;  // any other count: the box lengths only
  for (std::size_t k = 0; k < used; ++k) {
    auto v = parse_f64(t[k]);
    if (!v) return std::nullopt;
    cell[kRow[k]][kCol[k]] = *v * 10.0;
  }
  return cell;
}

Result<TrajData> load_gro(Pool& pool, GromacsTrajectory& trajectory) {
  const TextSource& source = trajectory.source;
  try {
    std::optional<Error> why;
    std::vector<FrameSpan> spans = locate_frames(source, 0, false, &why);
    if (spans.empty()) return std::unexpected(first_frame_error(source, std::move(why)));

    // The first frame on its own: it gives the atom count.
    std::vector<Vec3> first;
    auto keep_first = [&](std::size_t, const Vec3& p) { first.push_back(p); };
    FrameParse p0 = parse_frame(source, spans[0], keep_first);
    if (!p0.failed && p0.misplaced) {
      spans = locate_frames(source, 0, true, &why);
      if (spans.empty()) return std::unexpected(first_frame_error(source, std::move(why)));
      first.clear();
      p0 = parse_frame(source, spans[0], keep_first);
    }
    if (p0.failed) return std::unexpected(bad_first_frame(p0, std::nullopt));
    const std::size_t n = first.size();

    std::optional<FrameArrays> arrays;
    std::size_t n_frames = 0;
    for (;;) {
      arrays.reset();
      HLCY_TRY(arrays, allocate_frame_arrays(spans.size(), n));
      for (std::size_t i = 0; i < n; ++i) std::memcpy(arrays->positions.block(0) + 3 * i, first[i].data(), sizeof(Vec3));
      std::vector<FrameParse> parsed(spans.size());
      parsed[0] = p0;
      parallel_for(pool, spans.size() - 1, [&](std::size_t j) {
        const std::size_t k = j + 1;
        double* out = arrays->positions.block(k);
        parsed[k] = parse_frame(source, spans[k], [&](std::size_t i, const Vec3& p) {
          if (i < n) std::memcpy(out + 3 * i, p.data(), sizeof(Vec3));
        });
      });
      for (std::size_t k = 0; k < spans.size(); ++k) {
        for (int r = 0; r < 3; ++r) std::memcpy(arrays->cells.block(k) + 3 * r, spans[k].cell[r].data(), sizeof(Vec3));
      }
      // In file order: a frame that cannot be read ends the trajectory; one with fewer positions
      // than the first is an error; a box line guessed wrongly is looked for again, line by line.
      n_frames = spans.size();
      std::optional<std::size_t> misplaced;
      for (std::size_t k = 1; k < spans.size(); ++k) {
        if (parsed[k].failed) {
          n_frames = k;
          break;
        }
        if (parsed[k].misplaced) {
          misplaced = k;
          break;
        }
        if (parsed[k].n_positions < n)
          return fail("Frame {} has {} atoms, fewer than the {} atoms of the first frame", k, parsed[k].n_positions, n);
      }
      if (!misplaced) break;
      std::vector<FrameSpan> rest = locate_frames(source, spans[*misplaced].start, true, nullptr);
      spans.resize(*misplaced);
      spans.insert(spans.end(), rest.begin(), rest.end());
    }
    std::vector<std::size_t> kept(n_frames);
    for (std::size_t k = 0; k < n_frames; ++k) kept[k] = k;
    keep_frames(*arrays, kept);

    TrajData data;
    data.positions = std::move(arrays->positions);
    data.cells = std::move(arrays->cells);
    data.atoms = std::move(trajectory.atoms);
    if (data.atoms.size() > n) {
      // Lines of 20 to 43 bytes named an atom but gave it no position: drop those atoms so that
      // atom k describes position k (when the file changed between the two passes, keep the first n).
      std::size_t with_position = 0;
      for (bool b : trajectory.has_position) with_position += b;
      if (with_position == n && trajectory.has_position.size() == data.atoms.size()) {
        std::vector<AtomInfo> kept_atoms;
        kept_atoms.reserve(n);
        for (std::size_t i = 0; i < data.atoms.size(); ++i)
          if (trajectory.has_position[i]) kept_atoms.push_back(std::move(data.atoms[i]));
        data.atoms = std::move(kept_atoms);
      } else {
        data.atoms.resize(n);
      }
      for (std::size_t i = 0; i < n; ++i) data.atoms[i].index = i;
    }
    return data;
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate memory for the frames of the GRO file");
  } catch (const std::length_error&) {
    return fail("Cannot allocate memory for the frames of the GRO file");
  }
}

Result<TrajData> load_gro(GromacsTrajectory& trajectory) { return load_gro(global_pool(), trajectory); }

Result<TrajData> load_gro_file(Pool& pool, const std::string& path) {
  HLCY_TRY(GromacsTrajectory traj, GromacsTrajectory::open(path));
  return load_gro(pool, traj);
}

Result<TrajData> load_gro_file(const std::string& path) { return load_gro_file(global_pool(), path); }

}  // namespace hlcy::gromacs
