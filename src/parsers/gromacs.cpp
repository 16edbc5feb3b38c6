#include "parsers/gromacs.hpp"

#include <array>
#include <iterator>   // std::size
#include <cstring>    // std::memcpy
#include <utility>

#include "parsers/frame_arrays.hpp"
#include "platform/base/elements.hpp"
#include "platform/base/memory.hpp"  // guard_allocation
#include "platform/text/numparse.hpp"
#include "platform/text/text.hpp"
#include "platform/text/text_scan.hpp"
#include "platform/text/unicode.hpp"  // is_valid_utf8
#include "platform/text/unicode_upper.hpp"

namespace hlcy::gromacs {
namespace {


// Bytes [lo, hi) of a line, clipped to its length.
std::string_view field(std::string_view line, std::size_t lo, std::size_t hi) {
  if (lo >= line.size()) return {};
  return line.substr(lo, std::min(hi, line.size()) - lo);
}

// The bytes an atom line needs to hold its coordinates, its line end counted as GROMACS's own
// three-decimal lines count it (44 for fields 8 wide).
std::size_t coordinate_end(std::size_t width) { return 20 + 3 * width; }

std::optional<Vec3> parse_position(std::string_view line, std::size_t width) {
  Vec3 p;
  for (std::size_t a = 0; a < 3; ++a) {
    auto v = parse_f64(trim(field(line, 20 + width * a, 20 + width * (a + 1))));
    if (!v) return std::nullopt;
    p[a] = *v * 10.0;
  }
  return p;
}

// The width of the coordinate fields, as GROMACS reads it: the distance between the decimal
// points of x and y on the first atom line (8 for its usual three decimals, 9 for `-ndec 4`).
// A line whose decimal points are not evenly spaced keeps the usual 8.
std::size_t coordinate_width(std::string_view line) {
  constexpr std::size_t kUsual = 8;
  const std::size_t x = line.find('.', 20);
  if (x == std::string_view::npos) return kUsual;
  const std::size_t y = line.find('.', x + 1);
  if (y == std::string_view::npos) return kUsual;
  const std::size_t width = y - x;
  const std::size_t z = line.find('.', y + 1);
  // GROMACS writes n decimals in n + 5 places (%8.3f); it reads no more than 30 decimals.
  if (width < 5 || width > 35 || z == std::string_view::npos || z - y != width) return kUsual;
  return width;
}

std::unexpected<Error> no_memory_for_atoms() { return fail("Cannot allocate memory for the atoms of the GRO file"); }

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
  AtomTableBuilder atoms;
  for (std::size_t i = 0; i < n; ++i) {
    HLCY_CHECK(next());
    if (line.size() < 20) return fail("Malformed GRO line at atom {}", i);
    if (i == 0) traj.field_width = coordinate_width(line);
    // A whole line without room for its coordinates; a cut-off last line ends the frames instead.
    if (line.size() < coordinate_end(traj.field_width) && line.back() == '\n') {
      return fail("GRO line {} is too short for its coordinates: '{}'", 3 + i, std::string(trim(line)));
    }
    const std::string_view res_name = trim(field(line, 5, 10));
    atoms.add(guess_element(trim(field(line, 10, 15)), res_name), res_name, i, 0);
  }
  traj.atoms = atoms.finish();
  traj.source = std::move(source);
  return traj;
}

// ---- where the frames are ----

// The lines of one frame.
struct FrameSpan {
  std::uint64_t line = 1;   // the title's line number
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
std::vector<FrameSpan> locate_frames(const TextSource& source, std::uint64_t start, std::uint64_t line, bool exact,
                                     std::optional<Error>* why) {
  std::vector<FrameSpan> spans;
  for (;;) {
    auto f = locate_frame(source, start, exact, spans.empty() ? why : nullptr);
    if (!f) return spans;
    f->line = line;
    line += 3 + static_cast<std::uint64_t>(f->n_lines);
    start = f->end;
    spans.push_back(*f);
  }
}

// ---- one frame's atom lines ----

struct FrameParse {
  std::size_t n_positions = 0;
  bool failed = false;      // a line that cannot be read: the trajectory ends before this frame
  bool misplaced = false;   // the atom lines do not end where the box line was guessed
  bool short_line = false;  // a whole atom line without room for its coordinates: the file is refused
  std::size_t bad_atom = 0;  // the atom line that failed, and its text
  std::string bad_text;
};

// Atom lines give positions, handed to `on_position(k, p)` for k = 0, 1, …; coordinate fields
// are `width` bytes wide.
template <class OnPosition>
FrameParse parse_frame(const TextSource& source, const FrameSpan& span, std::size_t width, OnPosition&& on_position) {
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
    if (line.size() < coordinate_end(width)) {
      // Cut off at the end of the file, the frame is lost; a whole line so short is refused.
      r.failed = true;
      r.short_line = line.back() == '\n';
      r.bad_atom = i;
      r.bad_text = shown(line);
      return r;
    }
    auto p = parse_position(line, width);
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
Error short_line_error(const FrameParse& p, const FrameSpan& span) {
  return Error{fmt::format("GRO line {} is too short for its coordinates: '{}'", span.line + 2 + p.bad_atom, p.bad_text), {}};
}

Error bad_first_frame(const FrameParse& p, std::optional<Error> why) {
  if (p.short_line) return short_line_error(p, FrameSpan{});
  if (p.failed && !p.bad_text.empty())
    return Error{fmt::format("Cannot read the coordinates on GRO line {}: '{}'", 3 + p.bad_atom, p.bad_text), {}};
  if (why) return std::move(*why);
  return Error{"No frames found in GRO file", {}};
}

// The first frame's box line could not be found or read: its atom lines come first.
Error first_frame_error(const TextSource& source, std::size_t width, std::optional<Error> why) {
  LineCursor cursor = line_cursor(source, 0, 4096);
  FrameParse p;
  if (auto head = frame_head(cursor, 0)) p = parse_frame(source, *head, width, [](std::size_t, const Vec3&) {});
  return bad_first_frame(p, std::move(why));
}

}  // namespace

namespace {

std::optional<std::string_view> symbol_of(std::string_view upper) {
  for (const ElementInfo& e : kPeriodicTable)
    if (e.symbol.size() == upper.size() && ascii_iequals(e.symbol, upper)) return e.symbol;
  return std::nullopt;
}

// Upper-cased, without charge signs and digits: "NA+" and "Na" give "NA", "ZN2" gives "ZN".
std::string ion_key(std::string_view name) {
  std::string key;
  for (char c : unicode_upper(name))
    if (c != '+' && c != '-' && (c < '0' || c > '9')) key += c;
  return key;
}

// CHARMM's names of its ion residues (and of their one atom).
constexpr std::pair<std::string_view, std::string_view> kIonNames[] = {
    {"SOD", "Na"}, {"POT", "K"}, {"CLA", "Cl"}, {"CAL", "Ca"}, {"CES", "Cs"}, {"LIT", "Li"}, {"RUB", "Rb"}};

// PDB names give the element, then the distance from the backbone (A, B, G, D, E, Z, H for
// alpha … eta), then a branch digit: CA, CG1, HD21, NE2, OE1, SD. Read element-first, these
// would be calcium, cadmium, neon ….
bool is_remoteness(char c) {
  return c == 'A' || c == 'B' || c == 'G' || c == 'D' || c == 'E' || c == 'Z' || c == 'H';
}

}  // namespace

std::string guess_element(std::string_view atom_name, std::string_view res_name) {
  if (atom_name.empty()) return "X";
  // An ion is its own residue (NA in NA, CL- in CL-, CA in CA): its name is the element.
  const std::string key = ion_key(atom_name);
  if (!key.empty() && key == ion_key(res_name)) {
    for (const auto& [name, element] : kIonNames)
      if (key == name) return std::string(element);
    if (key.size() <= 2)
      if (auto e = symbol_of(key)) return std::string(*e);
  }
  // Full upper-casing: "ß" and the ligatures become ASCII letters; a character cut off by the
  // fixed column is copied as it is. Leading digits number hydrogens in the older PDB style
  // (1HD1, 2HG2, as pdb2gmx and editconf still write them): the element follows them.
  std::string upper = unicode_upper(atom_name);
  upper.erase(0, std::min(upper.size(), upper.find_first_not_of("0123456789")));
  if (upper.empty()) return "X";
  // Hydrogen and oxygen start the name of every such atom of a biomolecule or solvent (HG, HE2,
  // HS, OG1, OW, OS); carbon, nitrogen and phosphorus those followed by a remoteness letter (CA,
  // ND1, PA); sulfur SD and SG (selenomethionine's SE is selenium). Other names are read
  // element-first: CL, FE, ZN, BR, SE.
  const char first = upper[0], second = upper.size() >= 2 ? upper[1] : '\0';
  if (first == 'H' || first == 'O' || ((first == 'C' || first == 'N' || first == 'P') && is_remoteness(second)) ||
      (first == 'S' && (second == 'D' || second == 'G'))) {
    return std::string(1, first);
  }
  if (upper.size() >= 2) {
    if (auto e = symbol_of(std::string_view(upper).substr(0, 2))) return std::string(*e);
  }
  if (auto e = symbol_of(std::string_view(upper).substr(0, 1))) return std::string(*e);
  return "X";
}

Result<GromacsTrajectory> GromacsTrajectory::open(const std::string& path) {
  HLCY_TRY(TextSource source, open_text_source(path));
  return guard_allocation([&] { return read_header(std::move(source)); }, no_memory_for_atoms);
}

Result<GromacsTrajectory> GromacsTrajectory::open_text(std::string_view text) {
  return guard_allocation([&] { return read_header(text_source_from_text(text)); }, no_memory_for_atoms);
}

namespace {

// The numbers of a box line as blank-separated tokens, at most 9 kept; `count` is how many there were.
std::size_t box_tokens(std::string_view line, std::array<std::string_view, 9>& t) {
  std::size_t count = 0;
  auto tokens = scan::space_tokens(line);
  for (auto tok = tokens.next(); !tok.empty(); tok = tokens.next()) {
    if (count < t.size()) t[count] = tok;
    if (++count > t.size()) break;
  }
  return count;
}

// GROMACS writes the box as %10.5f fields, which run together once a length reaches 1000 nm
// ("1000.000001000.00000…") and grow wider beyond 10,000 nm. Ten-wide columns when the line is
// exactly 3 or 9 of them, else numbers of five decimals each, back to back.
std::size_t box_columns(std::string_view line, std::array<std::string_view, 9>& t) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  if (line.size() == 30 || line.size() == 90) {
    for (std::size_t k = 0; k < line.size() / 10; ++k) t[k] = line.substr(10 * k, 10);
    return line.size() / 10;
  }
  std::size_t count = 0, pos = 0;
  while (pos < line.size() && count < t.size()) {
    const std::size_t dot = line.find('.', pos);
    if (dot == std::string_view::npos || dot + 6 > line.size()) return 0;
    t[count++] = line.substr(pos, dot + 6 - pos);
    pos = dot + 6;
  }
  return pos == line.size() ? count : 0;
}

std::optional<Mat3> box_from(const std::array<std::string_view, 9>& t, std::size_t count) {
  if (count < 3) return std::nullopt;
  // v1(x) v2(y) v3(z) v1(y) v1(z) v2(x) v2(z) v3(x) v3(y): (row, column) of each number.
  constexpr int kRow[9] = {0, 1, 2, 0, 0, 1, 1, 2, 2};
  constexpr int kCol[9] = {0, 1, 2, 1, 2, 0, 2, 0, 1};
  Mat3 cell{};
  const std::size_t used = count == 9 ? 9 : 3;  // any other count: the box lengths only
  for (std::size_t k = 0; k < used; ++k) {
    auto v = parse_f64(trim(t[k]));
    if (!v) return std::nullopt;
    cell[kRow[k]][kCol[k]] = *v * 10.0;
  }
  return cell;
}

}  // namespace

std::optional<Mat3> parse_box(std::string_view line) {
  std::array<std::string_view, 9> t{};
  if (auto cell = box_from(t, box_tokens(line, t))) return cell;
  t = {};
  return box_from(t, box_columns(line, t));
}

namespace {

// Every frame of the file, in two passes: the frames located, then parsed in parallel.
Result<TrajData> read_frames(Pool& pool, GromacsTrajectory& trajectory) {
  const TextSource& source = trajectory.source;
  std::optional<Error> why;
  const std::size_t width = trajectory.field_width;
  std::vector<FrameSpan> spans = locate_frames(source, 0, 1, false, &why);
  if (spans.empty()) return std::unexpected(first_frame_error(source, width, std::move(why)));

  // The first frame on its own: it gives the atom count.
  std::vector<Vec3> first;
  auto keep_first = [&](std::size_t, const Vec3& p) { first.push_back(p); };
  FrameParse p0 = parse_frame(source, spans[0], width, keep_first);
  if (!p0.failed && p0.misplaced) {
    spans = locate_frames(source, 0, 1, true, &why);
    if (spans.empty()) return std::unexpected(first_frame_error(source, width, std::move(why)));
    first.clear();
    p0 = parse_frame(source, spans[0], width, keep_first);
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
      parsed[k] = parse_frame(source, spans[k], width, [&](std::size_t i, const Vec3& p) {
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
      if (parsed[k].short_line && !parsed[k].misplaced) return std::unexpected(short_line_error(parsed[k], spans[k]));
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
    std::vector<FrameSpan> rest = locate_frames(source, spans[*misplaced].start, spans[*misplaced].line, true, nullptr);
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
  // Every atom line carries a position, so the lists agree unless the file changed between the
  // two passes: then the first n describe the positions.
  data.atoms.truncate(n);
  return data;
}

}  // namespace

Result<TrajData> load_gro(Pool& pool, GromacsTrajectory& trajectory) {
  return guard_allocation([&] { return read_frames(pool, trajectory); },
                          [] { return fail("Cannot allocate memory for the frames of the GRO file"); });
}

Result<TrajData> load_gro(GromacsTrajectory& trajectory) { return load_gro(global_pool(), trajectory); }

Result<TrajData> load_gro_file(Pool& pool, const std::string& path) {
  HLCY_TRY(GromacsTrajectory traj, GromacsTrajectory::open(path));
  return load_gro(pool, traj);
}

Result<TrajData> load_gro_file(const std::string& path) { return load_gro_file(global_pool(), path); }

}  // namespace hlcy::gromacs
