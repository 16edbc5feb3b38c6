#include "parsers/lammps.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>     // memmem, std::memcpy
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>  // std::iota
#include <string>
#include <type_traits>
#include <utility>

#include "parsers/frame_arrays.hpp"
#include "platform/base/memory.hpp"  // guard_allocation
#include "platform/text/numparse.hpp"
#include "platform/text/text.hpp"  // trim
#include "platform/text/text_scan.hpp"

namespace hlcy::lammps {
namespace {

std::unexpected<Error> no_memory_for_frames() { return fail("Cannot allocate memory for the frames of the dump"); }

// One "ITEM: TIMESTEP" block, its atoms in id order when it has an id column.
struct LammpsFrame {
  AtomTable atoms;                                // one kind per atom, the kinds from element and type
  std::vector<Vec3> positions;                    // Cartesian (unscaled when the columns are scaled)
  std::optional<std::vector<std::uint64_t>> ids;  // the "id" column, ascending, when the header has one
  // The ids are consecutive from this one, atom k having id consecutive_from + k (LAMMPS's own
  // numbering is from 1; a dump of a stretch of atoms starts higher): not kept as a list.
  std::optional<std::uint64_t> consecutive_from;
  std::uint64_t timestep = 0;
  std::size_t n_atoms = 0;  // the lists above hold exactly this many entries (`ids` none when one to n)
  BoxGeometry box;  // the cell (rows a, b, c) and origin of either form of box lines
  // Each position is the atom's true path, not a wrapped image: the columns are unwrapped (xu,
  // xsu, ...), or image flags ix iy iz were added as whole lattice vectors of this frame's cell.
  bool unwrapped = false;
};

constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);
constexpr std::string_view kTimestepItem = "ITEM: TIMESTEP";

// ---- one frame: header, atom lines, unscaling ----

// The first numbers of one box line: (lo, hi, tilt), or (ax, ay, az, origin) of a general
// triclinic box; a token that is not a number counts as 0.0. Fewer than `needed` is an error.
Result<std::array<double, 4>> parse_box_line(std::string_view line, std::size_t needed) {
  std::array<double, 4> v{};
  std::size_t count = 0;
  auto tokens = scan::space_tokens(line);
  for (auto t = tokens.next(); !t.empty() && count < v.size(); t = tokens.next()) {
    auto x = parse_f64(t);
    v[count++] = x ? *x : 0.0;
  }
  if (count < needed) return fail("Invalid box bounds");
  return v;
}

// "ITEM: BOX BOUNDS abc origin ...": the box lines hold the edge vectors A, B, C and the origin
// (LAMMPS's dump_modify triclinic/general), not bounds and tilts.
bool is_general_box_item(std::string_view line) {
  auto tokens = scan::space_tokens(line);
  std::array<std::string_view, 5> t{};
  for (auto& w : t) w = tokens.next();
  return t[3] == "abc" && t[4] == "origin";
}

struct Columns {
  std::size_t id = kNoColumn, type = kNoColumn, x = kNoColumn, y = kNoColumn, z = kNoColumn, element = kNoColumn;
  std::array<std::size_t, 3> image{kNoColumn, kNoColumn, kNoColumn};  // ix, iy, iz
  std::size_t last = 0;  // highest column index an atom line must reach
  bool scaled = false;   // the coordinate columns taken are xs/xsu, ys/ysu, zs/zsu
  bool path = false;     // every axis holds the true path: unwrapped columns, or image flags
};

template <std::size_t K>
std::size_t first_of(const std::vector<std::string_view>& names, const std::array<std::string_view, K>& wanted) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (std::find(wanted.begin(), wanted.end(), names[k]) != wanted.end()) return k;
  return kNoColumn;
}

Result<Columns> resolve_columns(std::string_view header) {
  std::vector<std::string_view> names;
  std::size_t n_tokens = 0;
  auto tokens = scan::space_tokens(header);
  for (auto t = tokens.next(); !t.empty(); t = tokens.next()) {
    // The first two tokens are "ITEM:" and "ATOMS".
    if (n_tokens++ >= 2) names.push_back(t);
  }
  if (n_tokens < 2) return fail("Invalid ATOMS header line: '{}'", std::string(trim(header)));
  Columns c;
  c.type = first_of(names, std::array<std::string_view, 1>{"type"});
  c.x = first_of(names, std::array<std::string_view, 4>{"x", "xs", "xu", "xsu"});
  if (c.x == kNoColumn) return fail("No x col");
  c.y = first_of(names, std::array<std::string_view, 4>{"y", "ys", "yu", "ysu"});
  if (c.y == kNoColumn) return fail("No y col");
  c.z = first_of(names, std::array<std::string_view, 4>{"z", "zs", "zu", "zsu"});
  if (c.z == kNoColumn) return fail("No z col");
  c.element = first_of(names, std::array<std::string_view, 1>{"element"});
  c.id = first_of(names, std::array<std::string_view, 1>{"id"});
  // Scaled or not, wrapped or not, is a matter of the columns taken, not of the others present
  // (LAMMPS writes x, xs, xu and xsu side by side when asked).
  const std::size_t taken[3] = {c.x, c.y, c.z};
  int n_scaled = 0;
  bool unwrapped[3] = {};
  for (int a = 0; a < 3; ++a) {
    std::string_view name = names[taken[a]];
    n_scaled += name.size() >= 2 && name[1] == 's';
    unwrapped[a] = name.back() == 'u';
  }
  if (n_scaled != 0 && n_scaled != 3) {
    return fail("The coordinate columns {}, {} and {} mix scaled and unscaled coordinates", names[c.x], names[c.y], names[c.z]);
  }
  c.scaled = n_scaled == 3;
  c.path = true;
  for (int a = 0; a < 3; ++a) {
    // Image flags count the box crossings of a wrapped coordinate; an unwrapped one needs none.
    if (!unwrapped[a]) {
      const std::array<std::string_view, 1> flag{a == 0 ? "ix" : a == 1 ? "iy" : "iz"};
      c.image[a] = first_of(names, flag);
    }
    c.path = c.path && (unwrapped[a] || c.image[a] != kNoColumn);
  }
  c.last = std::max({c.x, c.y, c.z});
  for (std::size_t optional : {c.type, c.element, c.id, c.image[0], c.image[1], c.image[2]})
    if (optional != kNoColumn) c.last = std::max(c.last, optional);
  return c;
}

struct FrameHeader {
  std::uint64_t timestep = 0;
  std::size_t n_atoms = 0;
  std::array<double, 9> bounds{};  // the tilt form's numbers; zeros for a general triclinic box
  BoxGeometry box;                 // the cell and origin, from either form
  Columns cols;
};

// The header lines that follow "ITEM: TIMESTEP", up to and including the ATOMS line.
Result<FrameHeader> read_frame_header(LineCursor& cursor) {
  FrameHeader h;
  HLCY_TRY(std::string_view line, cursor.next_or_empty());
  HLCY_TRY(h.timestep, parse_u64(trim(line)));
  HLCY_CHECK(cursor.next_or_empty());  // NUMBER OF ATOMS
  HLCY_TRY(line, cursor.next_or_empty());
  HLCY_TRY(h.n_atoms, parse_usize(trim(line)));
  HLCY_TRY(line, cursor.next_or_empty());  // BOX BOUNDS
  const bool general = is_general_box_item(line);
  for (int axis = 0; axis < 3; ++axis) {
    HLCY_TRY(line, cursor.next_or_empty());
    HLCY_TRY(auto box, parse_box_line(line, general ? 4 : 2));
    if (general) {
      h.box.cell[axis] = {box[0], box[1], box[2]};
      h.box.origin[axis] = box[3];
    } else {
      h.bounds[2 * axis] = box[0];
      h.bounds[2 * axis + 1] = box[1];
      h.bounds[6 + axis] = box[2];
    }
  }
  if (!general) h.box = box_geometry(h.bounds);
  HLCY_TRY(line, cursor.next_or_empty());
  HLCY_TRY(h.cols, resolve_columns(line));
  return h;
}

struct AtomFields {
  std::uint64_t id = 0;  // 0 when the frame has no id column
  std::uint32_t type = 0;  // 0 when the frame has no type column
  std::string_view element;  // empty when the frame has no element column
  Vec3 position{};  // Cartesian, unscaled, the image flags' box crossings added
};

// Scaled coordinates to Cartesian ones with the frame's box geometry.
Vec3 unscaled(const Vec3& s, const BoxGeometry& box) {
  const Mat3& h = box.cell;
  return {box.origin[0] + h[0][0] * s[0] + h[1][0] * s[1] + h[2][0] * s[2],
          box.origin[1] + h[0][1] * s[0] + h[1][1] * s[1] + h[2][1] * s[2],
          box.origin[2] + h[0][2] * s[0] + h[1][2] * s[1] + h[2][2] * s[2]};
}

// Atom line i of a frame. Fields are taken in the order id, type, element, x, y, z, so a bad value
// before the point where a short line runs out is reported as that value's error.
// `Tokens` splits the line: at Unicode white space, or at ASCII white space in an ASCII file.
template <class Tokens>
Result<void> parse_atom_line(std::string_view line, const FrameHeader& h, std::size_t i, AtomFields& a) {
  const Columns& c = h.cols;
  std::array<std::string_view, 9> field{};  // id, type, element, x, y, z, ix, iy, iz
  const std::array<std::size_t, 9> wanted = {c.id, c.type, c.element, c.x, c.y, c.z, c.image[0], c.image[1], c.image[2]};
  auto take = [&](std::size_t col, std::string_view t) {
    for (std::size_t j = 0; j < wanted.size(); ++j)
      if (col == wanted[j]) field[j] = t;
  };
  std::size_t k = 0;
  constexpr std::size_t kSplit = 16;
  if (std::is_same_v<Tokens, scan::AsciiSpaceTokens> && c.last < kSplit) {
    std::array<std::string_view, kSplit> tok;
    k = scan::split_ascii(line, tok.data(), c.last + 1);
    auto column = [&](std::size_t col) { return col < k ? tok[col] : std::string_view{}; };
    for (std::size_t j = 0; j < wanted.size(); ++j) field[j] = column(wanted[j]);
  } else {
    Tokens tokens{line};
    for (; k <= c.last; ++k) {
      std::string_view t = tokens.next();
      if (t.empty()) break;
      take(k, t);
    }
  }
  auto short_line = [&] {
    return fail("Atom line {} of timestep {} has {} columns, the ATOMS header needs {}", i + 1, h.timestep, k, c.last + 1);
  };
  if (c.id != kNoColumn) {
    if (c.id >= k) return short_line();
    HLCY_TRY(a.id, parse_u64(field[0]));
  }
  if (c.type != kNoColumn) {
    if (c.type >= k) return short_line();
    HLCY_TRY(a.type, parse_u32(field[1]));
  }
  if (c.element != kNoColumn) {
    if (c.element >= k) return short_line();
    a.element = field[2];
  }
  const std::size_t coord_col[3] = {c.x, c.y, c.z};
  for (int axis = 0; axis < 3; ++axis) {
    if (coord_col[axis] >= k) return short_line();
    auto v = parse_f64(field[3 + axis]);
    if (!v) return fail("error while parsing a float");
    a.position[axis] = *v;
  }
  if (c.scaled) a.position = unscaled(a.position, h.box);
  for (int axis = 0; axis < 3; ++axis) {
    if (c.image[axis] == kNoColumn) continue;
    if (c.image[axis] >= k) return short_line();
    auto n = parse_i64(field[6 + axis]);
    if (!n) return fail("Atom line {} of timestep {}: image flag '{}' is not a whole number", i + 1, h.timestep, field[6 + axis]);
    // The atom's true place: its image's lattice vector away from the wrapped one.
    a.position += h.box.cell[axis] * static_cast<double>(*n);
  }
  return {};
}

// The description of an atom line: the element column, else the type number as text, else "X";
// "UNK"; the type, none without a type column, so that no type query selects the atom.
std::uint32_t intern_kind(AtomTableBuilder& builder, const Columns& c, const AtomFields& a) {
  std::optional<std::uint32_t> type;
  if (c.type != kNoColumn) type = a.type;
  if (c.element != kNoColumn) return builder.kind_id(a.element, "UNK", type);
  return builder.kind_id(type ? std::to_string(*type) : "X", "UNK", type);
}

// The kinds of the atom lines a reader meets, by element text and type: a dump holds a few
// distinct pairs, mostly in runs, so nearly every line is the last pair again or a small map's hit,
// and only a new pair reaches `intern` (which may lock a table shared by several readers).
class KindCache {
 public:
  template <class Intern>
  std::uint32_t get(const AtomFields& a, Intern&& intern) {
    if (has_last_ && a.type == last_type_ && a.element == last_element_) return last_id_;
    key_.assign(a.element);
    key_.append(reinterpret_cast<const char*>(&a.type), sizeof a.type);
    auto it = ids_.find(std::string_view(key_));
    const std::uint32_t id = it != ids_.end() ? it->second : ids_.emplace(key_, intern(a)).first->second;
    has_last_ = true;
    last_type_ = a.type;
    last_element_.assign(a.element);
    last_id_ = id;
    return id;
  }

 private:
  TextMap<std::uint32_t> ids_;
  std::string key_, last_element_;
  std::uint32_t last_type_ = 0, last_id_ = 0;
  bool has_last_ = false;
};

void write_cell(const BoxGeometry& box, double* out) {
  const Mat3& h = box.cell;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = h[r][c];
}

// A line that cannot be read and where it starts: faults found by different tasks are ordered by
// their offsets, as the line-by-line reading would meet them.
struct Fault {
  Error error;
  std::uint64_t at = 0;
};

struct FrameRead {
  FrameHeader header;
  std::uint64_t end = 0;  // just after the frame's last atom line
  std::optional<Fault> fault;
};

// Where a frame is and how to read it.
struct FramePlace {
  std::uint64_t start = 0;      // its "ITEM: TIMESTEP" line
  std::size_t first_read = 0;   // bytes to read at once
  bool ascii = false;           // the whole file is ASCII
};

// Reads the frame at `at`: `begin(header, bytes_left)` once the header is read, then
// `on_atom(i, fields)` for every atom line in line order.
template <class Begin, class OnAtom>
FrameRead read_frame(const TextSource& source, const FramePlace& at, Begin&& begin, OnAtom&& on_atom) {
  FrameRead r;
  LineCursor cursor = line_cursor(source, at.start, at.first_read);
  auto failed = [&](Error e) {
    r.fault = Fault{std::move(e), cursor.line_start};
    r.end = cursor.pos;
    return std::move(r);
  };
  if (auto item = cursor.next_or_empty(); !item) return failed(item.error());
  auto header = read_frame_header(cursor);
  if (!header) return failed(header.error());
  r.header = *header;
  if (auto ok = begin(r.header, source.size - std::min(source.size, cursor.pos)); !ok) return failed(ok.error());
  AtomFields a;
  for (std::size_t i = 0; i < r.header.n_atoms; ++i) {
    auto line = cursor.next_or_empty();
    if (!line) return failed(line.error());
    auto ok = at.ascii ? parse_atom_line<scan::AsciiSpaceTokens>(*line, r.header, i, a)
                       : parse_atom_line<scan::SpaceTokens>(*line, r.header, i, a);
    if (!ok) return failed(ok.error());
    on_atom(i, a);
  }
  r.end = cursor.pos;
  return r;
}

// The frame at starts[k], read up to the next start in windows: a small frame in one piece, a
// large one a window at a time, so the tasks in flight hold little more than the arrays.
FramePlace frame_place(const std::vector<std::uint64_t>& starts, std::size_t k, std::uint64_t size, bool ascii) {
  std::uint64_t end = k + 1 < starts.size() ? starts[k + 1] : size;
  return FramePlace{starts[k], static_cast<std::size_t>(std::min<std::uint64_t>(end - starts[k] + 1, LineCursor::kWindow)), ascii};
}

// A whole frame kept as a record, its atoms in id order.
FrameRead read_full_frame(const TextSource& source, const FramePlace& at, LammpsFrame& frame) {
  AtomTableBuilder builder;
  KindCache cache;
  Columns cols;
  auto begin = [&](const FrameHeader& h, std::uint64_t bytes_left) -> Result<void> {
    frame.timestep = h.timestep;
    frame.n_atoms = h.n_atoms;
    frame.box = h.box;
    frame.unwrapped = h.cols.path;
    cols = h.cols;
    if (h.cols.id != kNoColumn) frame.ids.emplace(); else frame.ids.reset();
    // An atom line holds at least one byte and one separator per column, so a count the rest of
    // the file cannot hold reserves no more than the file allows and ends at the first missing line.
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(h.n_atoms, bytes_left / (2 * (h.cols.last + 1)) + 1));
    auto reserve = [&] {
      builder.reserve(room);
      frame.positions.reserve(room);
      if (frame.ids) frame.ids->reserve(room);
    };
    return guard_allocation(reserve, [&] { return fail("Cannot allocate memory for {} atoms", h.n_atoms); });
  };
  auto on_atom = [&](std::size_t, const AtomFields& a) {
    builder.table().kind_of.push_back(cache.get(a, [&](const AtomFields& f) { return intern_kind(builder, cols, f); }));
    frame.positions.push_back(a.position);
    if (frame.ids) frame.ids->push_back(a.id);
  };
  FrameRead r = read_frame(source, at, begin, on_atom);
  frame.atoms = builder.finish();
  return r;
}

// Puts the atoms of a frame with an id column in ascending id order (equal ids keep line order).
void order_by_id(LammpsFrame& frame) {
  if (!frame.ids || std::is_sorted(frame.ids->begin(), frame.ids->end())) return;
  const auto& ids = *frame.ids;
  std::vector<std::size_t> order(ids.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  auto permute = [&](auto& v) {
    std::remove_reference_t<decltype(v)> out;
    out.reserve(v.size());
    for (std::size_t k : order) out.push_back(std::move(v[k]));
    v = std::move(out);
  };
  permute(frame.atoms.kind_of);
  permute(frame.positions);
  permute(*frame.ids);
}

// ---- frames checked against the first one ----

// What a complete frame can get wrong against the first frame.
struct FrameMismatch {
  enum class Kind { fewer_atoms, no_id_column, unknown_id, repeated_id, missing_id } kind;
  std::uint64_t value = 0;  // the atom count, or the id
};

std::string fewer_atoms_message(std::size_t f, std::size_t n, std::size_t first) {
  return fmt::format("Frame {} has {} atoms, fewer than the {} atoms of the first frame", f, n, first);
}

Error mismatch_error(const FrameMismatch& m, std::size_t f, std::uint64_t timestep, std::size_t n_first) {
  using Kind = FrameMismatch::Kind;
  switch (m.kind) {
    case Kind::fewer_atoms:
      return Error{fewer_atoms_message(f, static_cast<std::size_t>(m.value), n_first), {}};
    case Kind::no_id_column:
      return Error{fmt::format("Frame {} (timestep {}) has no id column, but the first frame has one", f, timestep), {}};
    case Kind::unknown_id:
      return Error{fmt::format("Frame {} (timestep {}) has atom id {}, which the first frame does not have", f, timestep, m.value), {}};
    case Kind::repeated_id:
      return Error{fmt::format("Frame {} (timestep {}) has atom id {} more than once", f, timestep, m.value), {}};
    case Kind::missing_id:
      return Error{fmt::format("Frame {} (timestep {}) has no atom with id {}, which the first frame has", f, timestep, m.value), {}};
  }
  internal_failure("unknown frame mismatch");
}

// The id anomaly to report: the smallest id involved; an id the first frame lacks before a repeat.
std::optional<FrameMismatch> smallest_id_anomaly(std::optional<std::uint64_t> unknown, std::optional<std::uint64_t> repeated,
                                                 std::optional<std::uint64_t> missing) {
  using Kind = FrameMismatch::Kind;
  std::optional<FrameMismatch> best;
  auto consider = [&](std::optional<std::uint64_t> id, Kind kind) {
    if (id && (!best || *id < best->value)) best = FrameMismatch{kind, *id};
  };
  consider(unknown, Kind::unknown_id);
  consider(repeated, Kind::repeated_id);
  consider(missing, Kind::missing_id);
  return best;
}

// Keeps the smaller of two ids.
void keep_smaller(std::optional<std::uint64_t>& kept, std::uint64_t id) {
  if (!kept || id < *kept) kept = id;
}

// The first frame's ids in slot order, and the slot of any id.
struct IdSlots {
  static constexpr std::uint32_t kAbsent = 0;
  const std::vector<std::uint64_t>* ids = nullptr;  // ascending, distinct: slot k holds ids[k]; none for 1 … n
  std::uint64_t first = 1;           // without `ids`: slot k holds id first + k, for k < count
  std::size_t count = 0;
  std::uint64_t lo = 0;
  std::vector<std::uint32_t> table;  // slot + 1 of id lo + j; empty when the ids are too sparse

  std::uint64_t id_of(std::size_t slot) const { return ids ? (*ids)[slot] : first + slot; }

  std::optional<std::size_t> find(std::uint64_t id) const {
    if (!ids) {
      if (id < first || id - first >= count) return std::nullopt;
      return static_cast<std::size_t>(id - first);
    }
    if (!table.empty()) {
      if (id < lo || id - lo >= table.size() || table[id - lo] == kAbsent) return std::nullopt;
      return table[id - lo] - 1;
    }
    auto it = std::lower_bound(ids->begin(), ids->end(), id);
    if (it == ids->end() || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - ids->begin());
  }
};

IdSlots make_id_slots(const LammpsFrame& first) {
  IdSlots s;
  if (!first.ids) {
    s.first = first.consecutive_from.value_or(1);
    s.count = first.n_atoms;
    return s;
  }
  const std::vector<std::uint64_t>& ids = *first.ids;
  s.ids = &ids;
  if (ids.empty() || ids.size() >= std::numeric_limits<std::uint32_t>::max()) return s;
  s.lo = ids.front();
  std::uint64_t span = ids.back() - ids.front();
  // A direct table when the ids are dense enough (LAMMPS numbers atoms 1 … N unless told otherwise).
  if (span < 4 * static_cast<std::uint64_t>(ids.size()) + 1024) {
    s.table.assign(static_cast<std::size_t>(span) + 1, IdSlots::kAbsent);
    for (std::size_t k = 0; k < ids.size(); ++k) s.table[ids[k] - s.lo] = static_cast<std::uint32_t>(k + 1);
  }
  return s;
}

// The smallest id that appears twice in ascending ids.
std::optional<std::uint64_t> repeated_id(const std::vector<std::uint64_t>& sorted_ids) {
  auto it = std::adjacent_find(sorted_ids.begin(), sorted_ids.end());
  if (it == sorted_ids.end()) return std::nullopt;
  return *it;
}

// ---- the scan for frame starts ----

struct FrameStarts {
  std::vector<std::uint64_t> starts;     // line starts of every "ITEM: TIMESTEP" line, ascending
  std::optional<std::uint64_t> non_ascii;  // the first byte of the file at or above 0x80
};

// Whether the line starting at `line` is, trimmed, an "ITEM: TIMESTEP" line whose marker is at `at`.
Result<bool> only_space_before(const TextSource& source, std::uint64_t line, std::uint64_t at, std::string_view known,
                               std::uint64_t known_offset) {
  std::string buf;
  std::string_view lead;
  if (line >= known_offset) {
    lead = known.substr(static_cast<std::size_t>(line - known_offset), static_cast<std::size_t>(at - line));
  } else {
    HLCY_TRY(lead, read_at(source, line, static_cast<std::size_t>(at - line), buf));
  }
  std::size_t i = 0;
  while (i < lead.size()) {
    std::size_t k = scan::space_len_at(lead, i);
    if (k == 0) return false;
    i += k;
  }
  return i == lead.size();
}

// Frame starts whose marker begins in [lo, hi), and the first byte above ASCII there.
Result<FrameStarts> scan_block(const TextSource& source, std::uint64_t lo, std::uint64_t hi, std::string& buf) {
  FrameStarts out;
  // The block and the marker's length beyond it, so a marker that crosses the block end is found.
  HLCY_TRY(std::string_view bytes, read_at(source, lo, static_cast<std::size_t>(hi - lo) + kTimestepItem.size() - 1, buf));
  std::string_view own = bytes.substr(0, std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(hi - lo)));
  if (!all_ascii(own)) {
    for (std::size_t i = 0; i < own.size(); ++i)
      if (static_cast<unsigned char>(own[i]) >= 0x80) {
        out.non_ascii = lo + i;
        break;
      }
  }
  std::size_t from = 0;
  while (from < own.size()) {
    const void* hit = memmem(bytes.data() + from, bytes.size() - from, kTimestepItem.data(), kTimestepItem.size());
    if (!hit) break;
    std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    if (p >= own.size()) break;
    from = p + 1;
    // The line's start: within the block, or found by reading back.
    std::uint64_t line = lo;
    const void* nl = p > 0 ? memrchr(bytes.data(), '\n', p) : nullptr;
    if (nl) {
      line = lo + static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) + 1;
    } else if (lo > 0) {
      HLCY_TRY(line, line_start_of(source, lo + p));
    }
    HLCY_TRY(bool is_start, only_space_before(source, line, lo + p, bytes, lo));
    if (is_start) out.starts.push_back(line);
  }
  return out;
}

Result<FrameStarts> find_frame_starts(Pool& pool, const TextSource& source) {
  // Small enough that the blocks in flight add little to the memory the arrays take.
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;
  const std::size_t n_blocks = static_cast<std::size_t>((source.size + kBlock - 1) / kBlock);
  std::vector<Result<FrameStarts>> blocks(n_blocks);
  parallel_for_ranges(pool, n_blocks, 1, [&](std::size_t b0, std::size_t b1) {
    std::string buf;
    for (std::size_t b = b0; b < b1; ++b) {
      std::uint64_t lo = b * kBlock, hi = std::min(source.size, lo + kBlock);
      blocks[b] = scan_block(source, lo, hi, buf);
    }
  });
  FrameStarts all;
  for (auto& block : blocks) {
    HLCY_TRY(FrameStarts b, std::move(block));
    if (!all.non_ascii) all.non_ascii = b.non_ascii;
    all.starts.insert(all.starts.end(), b.starts.begin(), b.starts.end());
  }
  return all;
}

// ---- putting the frames together as the line-by-line reading meets them ----

// The frames the reading meets, as indices into `starts`: the first start, then after each frame
// the first start at or after its end. Stops after the first frame for which `stop` holds.
template <class End, class Stop>
std::vector<std::size_t> frames_met(const std::vector<std::uint64_t>& starts, End&& end_of, Stop&& stop) {
  std::vector<std::size_t> met;
  std::size_t k = 0;
  while (k < starts.size()) {
    met.push_back(k);
    if (stop(k)) break;
    k = static_cast<std::size_t>(std::lower_bound(starts.begin() + static_cast<std::ptrdiff_t>(k) + 1, starts.end(), end_of(k)) -
                                 starts.begin());
  }
  return met;
}

// What one pass over the file tells before any frame is parsed.
struct Survey {
  std::vector<std::uint64_t> starts;       // every "ITEM: TIMESTEP" line
  std::optional<std::uint64_t> bad_utf8;   // the first line that is not UTF-8
  bool ascii = true;                       // every byte below 0x80: the short road of splitting
};

Result<Survey> survey(Pool& pool, const TextSource& source) {
  HLCY_TRY(FrameStarts scan, find_frame_starts(pool, source));
  Survey s;
  s.starts = std::move(scan.starts);
  s.ascii = !scan.non_ascii;
  if (scan.non_ascii) {
    HLCY_TRY(s.bad_utf8, first_invalid_utf8_line(source, *scan.non_ascii));
  }
  return s;
}

// The error the line-by-line reading meets first: `fault`, or a line that is not UTF-8 (found
// when the line is read, before it is parsed).
std::optional<Error> first_error(std::optional<Fault> fault, std::optional<std::uint64_t> bad_utf8) {
  if (bad_utf8 && (!fault || *bad_utf8 <= fault->at))
    return Error{"stream did not contain valid UTF-8", {}};
  if (fault) return std::move(fault->error);
  return std::nullopt;
}

// A later frame read straight into its slice of the position array.
struct DenseFrame {
  FrameRead read;
  std::optional<FrameMismatch> mismatch;
};

DenseFrame read_dense_frame(const TextSource& source, const FramePlace& at, const IdSlots* slots, std::size_t n_first,
                            double* positions, double* cell) {
  std::optional<std::uint64_t> unknown, repeated;
  std::vector<unsigned char> seen;
  bool by_id = false;
  auto begin = [&](const FrameHeader& h, std::uint64_t) -> Result<void> {
    by_id = slots && h.cols.id != kNoColumn;
    if (!by_id) return {};
    return guard_allocation([&] { seen.assign(n_first, 0); },
                            [&] { return fail("Cannot allocate memory for {} atoms", n_first); });
  };
  auto on_atom = [&](std::size_t i, const AtomFields& a) {
    std::size_t slot = i;
    if (by_id) {
      auto s = slots->find(a.id);
      if (!s) {
        keep_smaller(unknown, a.id);
        return;
      }
      if (seen[*s]) {
        keep_smaller(repeated, a.id);
        return;
      }
      seen[*s] = 1;
      slot = *s;
    } else if (i >= n_first) {
      return;  // a frame with more atoms gives its first N
    }
    std::memcpy(positions + 3 * slot, a.position.data(), 3 * sizeof(double));
  };
  DenseFrame d{read_frame(source, at, begin, on_atom), std::nullopt};
  if (d.read.fault) return d;
  const FrameHeader& h = d.read.header;
  write_cell(h.box, cell);
  using Kind = FrameMismatch::Kind;
  if (h.n_atoms < n_first) {
    d.mismatch = FrameMismatch{Kind::fewer_atoms, h.n_atoms};
  } else if (slots && !by_id) {
    d.mismatch = FrameMismatch{Kind::no_id_column, 0};
  } else if (by_id) {
    std::optional<std::uint64_t> missing;
    for (std::size_t k = 0; k < n_first; ++k)
      if (!seen[k]) {
        missing = slots->id_of(k);
        break;
      }
    d.mismatch = smallest_id_anomaly(unknown, repeated, missing);
  }
  return d;
}

// ---- one big frame across the pool ----

// A first frame of at least this many bytes is split across the pool; below it one task reads it
// sooner than the split pays off.
constexpr std::uint64_t kSplitFrameBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kSplitBlockBytes = std::uint64_t{1} << 20;

// Line starts in [lo, hi) of the region starting at `begin`: `begin` itself, and every byte after
// a "\n" at p with lo ≤ p + 1 < hi.
Result<std::uint64_t> count_line_starts(const TextSource& source, std::uint64_t begin, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t count = lo == begin ? 1 : 0;
  std::string buf;
  for (std::uint64_t p = lo == begin ? begin : lo - 1; p + 1 < hi;) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(hi - 1 - p, LineCursor::kWindow));
    HLCY_TRY(std::string_view bytes, read_at(source, p, len, buf));
    if (bytes.empty()) break;
    count += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    p += bytes.size();
  }
  return count;
}

// The first frame's atom lines, from `begin` (just after its ATOMS line) up to `end` (the next
// frame or the end of the file), read in blocks of lines on the pool: each block counts its lines,
// then parses them straight into their slots of `positions` (N × 3). With an id column the slot of
// id k is k − first_id: LAMMPS numbers atoms 1 … N (a dump of a stretch of them from higher up),
// and N lines filling N distinct slots of that range are in id order without a sort. Returns where the frame's last atom line ends, or nothing when
// the frame is anything else (other ids, a repeated one, a line that does not read, too few lines):
// the caller then reads it line by line, which sorts the ids or names the fault.
std::optional<std::uint64_t> read_split_frame(Pool& pool, const TextSource& source, const FrameHeader& h, std::uint64_t begin,
                                              std::uint64_t end, std::uint64_t first_id, LammpsFrame& frame,
                                              double* positions) {
  const std::size_t n = h.n_atoms;
  const Columns& c = h.cols;
  const bool by_id = c.id != kNoColumn;
  const std::uint64_t bytes = end - begin;
  const std::size_t n_blocks = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(bytes / kSplitBlockBytes, 1, 16 * static_cast<std::uint64_t>(pool.num_threads())));
  auto bound = [&](std::size_t k) {
    return begin + static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes) * k / n_blocks);
  };

  std::vector<std::uint64_t> first_index(n_blocks + 1, 0);
  std::atomic<bool> failed{false};
  parallel_for(pool, n_blocks, [&](std::size_t k) {
    auto count = count_line_starts(source, begin, bound(k), bound(k + 1));
    if (!count) failed.store(true, std::memory_order_relaxed);
    else first_index[k + 1] = *count;
  });
  if (failed.load()) return std::nullopt;
  for (std::size_t k = 0; k < n_blocks; ++k) first_index[k + 1] += first_index[k];
  if (first_index[n_blocks] < n) return std::nullopt;

  frame.timestep = h.timestep;
  frame.n_atoms = n;
  frame.box = h.box;
  frame.unwrapped = c.path;
  frame.positions.clear();
  frame.ids.reset();
  frame.consecutive_from.reset();
  // The atoms are described here, in parallel: each block finds its lines' kinds in a cache of its
  // own and adds a kind new to it to the shared table under a lock.
  AtomTableBuilder shared;
  std::mutex shared_lock;
  shared.table().kind_of.resize(n);
  std::uint32_t* kind_of = shared.table().kind_of.data();
  std::unique_ptr<std::atomic<unsigned char>[]> seen;
  if (by_id) seen.reset(new std::atomic<unsigned char>[n]());
  std::atomic<std::uint64_t> frame_end{0};
  auto intern = [&](const AtomFields& f) {
    std::lock_guard<std::mutex> hold(shared_lock);
    return intern_kind(shared, c, f);
  };

  parallel_for(pool, n_blocks, [&](std::size_t k) {
    std::size_t i = static_cast<std::size_t>(first_index[k]);
    if (i >= n || failed.load(std::memory_order_relaxed)) return;
    const std::uint64_t lo = bound(k), hi = bound(k + 1);
    auto start = lo == begin ? Result<std::uint64_t>(begin) : line_start_of(source, lo);
    if (!start) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    LineCursor cursor = line_cursor(source, *start, static_cast<std::size_t>(std::min<std::uint64_t>(hi - *start + 1, LineCursor::kWindow)));
    if (*start < lo && !cursor.next_or_empty()) {  // a line begun in the block before belongs to it
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    KindCache kinds;
    AtomFields a;
    for (; i < n && cursor.pos < hi; ++i) {
      auto line = cursor.next_or_empty();
      if (!line || !parse_atom_line<scan::AsciiSpaceTokens>(*line, h, i, a)) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      std::size_t slot = i;
      if (by_id) {
        if (a.id < first_id || a.id - first_id >= n || seen[a.id - first_id].exchange(1, std::memory_order_relaxed)) {
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        slot = static_cast<std::size_t>(a.id - first_id);
      }
      std::memcpy(positions + 3 * slot, a.position.data(), sizeof(Vec3));
      kind_of[slot] = kinds.get(a, intern);
      if (i + 1 == n) frame_end.store(cursor.pos, std::memory_order_relaxed);
    }
  });
  if (failed.load()) return std::nullopt;
  if (by_id) frame.consecutive_from = first_id;
  // The kinds were numbered as the blocks met them; numbered by their first atom instead, the
  // table does not depend on the pool.
  frame.atoms = shared.finish();
  renumber_kinds(frame.atoms);
  return frame_end.load();
}

// The id on the last line of the region [begin, end) when that line reads as an atom line: where a
// split frame's ids start (see read_first_frame).
std::optional<std::uint64_t> last_line_id(const TextSource& source, const FrameHeader& h, std::uint64_t begin,
                                          std::uint64_t end) {
  constexpr std::uint64_t kTail = 4096;
  const std::uint64_t from = end - std::min(end - begin, kTail);
  std::string buf;
  auto bytes = read_at(source, from, static_cast<std::size_t>(end - from), buf);
  if (!bytes) return std::nullopt;
  std::string_view tail = *bytes;
  while (!tail.empty() && scan::AsciiSpaceTokens::is_space(tail.back())) tail.remove_suffix(1);
  const std::size_t nl = tail.rfind('\n');
  if (nl == std::string_view::npos && from != begin) return std::nullopt;
  AtomFields a;
  if (!parse_atom_line<scan::AsciiSpaceTokens>(tail.substr(nl == std::string_view::npos ? 0 : nl + 1), h, 0, a)) {
    return std::nullopt;
  }
  return a.id;
}

}  // namespace

BoxGeometry box_geometry(const std::array<double, 9>& b) {
  double xy = b[6], xz = b[7], yz = b[8];
  double xlo = b[0] - std::min({0.0, xy, xz, xy + xz});
  double xhi = b[1] - std::max({0.0, xy, xz, xy + xz});
  double ylo = b[2] - std::min(0.0, yz);
  double yhi = b[3] - std::max(0.0, yz);
  double zlo = b[4], zhi = b[5];
  BoxGeometry g;
  g.cell = {{{xhi - xlo, 0.0, 0.0}, {xy, yhi - ylo, 0.0}, {xz, yz, zhi - zlo}}};
  g.origin = {xlo, ylo, zlo};
  return g;
}

namespace {

// The first frame of a dump, read on its own: it gives the atom count, the descriptions and the id
// order. Its positions are in the first block of the arrays, made for every frame.
struct FirstFrame {
  LammpsFrame frame;
  FrameRead read;
  FrameArrays arrays;
};

// A big first frame is split across the pool, straight into the arrays; a small one, or one the
// split cannot take, is read line by line.
Result<FirstFrame> read_first_frame(Pool& pool, const TextSource& source, const Survey& file) {
  const auto& starts = file.starts;
  const bool ascii = file.ascii;
  FirstFrame f;
  bool split = false;
  const std::uint64_t first_end = starts.size() > 1 ? starts[1] : source.size;
  if (ascii && first_end - starts[0] >= kSplitFrameBytes) {
    LineCursor cursor = line_cursor(source, starts[0], 4096);
    auto header = cursor.next_or_empty() ? read_frame_header(cursor) : Result<FrameHeader>(fail(""));
    std::optional<std::uint64_t> last_id;
    if (header && header->cols.id != kNoColumn) last_id = last_line_id(source, *header, cursor.pos, first_end);
    // Ids 1 … N put one of at most N on the last line; a larger one is taken as the last of N
    // consecutive ids in order (a dump of a stretch of atoms, sorted by id), and anything else
    // makes the split fail and the frame be read line by line.
    const std::uint64_t n_atoms = header ? header->n_atoms : 0;
    const std::uint64_t first_id = last_id && *last_id > n_atoms ? *last_id - n_atoms + 1 : 1;
    if (header && header->n_atoms > 0 && !(last_id && *last_id < 1)) {
      if (auto a = allocate_frame_arrays(starts.size(), header->n_atoms)) {
        auto end = read_split_frame(pool, source, *header, cursor.pos, first_end, first_id, f.frame,
                                    a->positions.block(0));
        if (end) {
          f.read.header = *header;
          f.read.end = *end;
          f.arrays = std::move(*a);
          split = true;
        }
      }
    }
  }
  if (!split) {
    f.frame = LammpsFrame{};
    f.read = read_full_frame(source, frame_place(starts, 0, source.size, ascii), f.frame);
    if (f.read.fault) {
      auto e = first_error(std::move(f.read.fault), file.bad_utf8);
      return std::unexpected(std::move(*e));
    }
    order_by_id(f.frame);
    renumber_kinds(f.frame.atoms);
    const std::size_t n = f.frame.n_atoms;
    HLCY_TRY(f.arrays, allocate_frame_arrays(starts.size(), n));
    for (std::size_t i = 0; i < n; ++i) std::memcpy(f.arrays.positions.block(0) + 3 * i, f.frame.positions[i].data(), sizeof(Vec3));
    f.frame.positions = {};  // the arrays hold them now
  }
  return f;
}

// Every frame into the arrays: the first on its own, the others in parallel and checked against it.
Result<TrajData> read_dump_arrays(Pool& pool, const TextSource& source) {
  HLCY_TRY(const Survey file, survey(pool, source));
  const auto& starts = file.starts;
  const bool ascii = file.ascii;
  if (starts.empty()) {
    if (auto e = first_error(std::nullopt, file.bad_utf8)) return std::unexpected(std::move(*e));
    return fail("No frames found in LAMMPS dump");
  }

  HLCY_TRY(FirstFrame head, read_first_frame(pool, source, file));
  LammpsFrame& first = head.frame;
  const FrameRead& first_read = head.read;
  const std::size_t n = first.n_atoms;
  FrameArrays arrays = std::move(head.arrays);
  write_cell(first.box, arrays.cells.block(0));
  std::optional<IdSlots> slots;
  if ((first.ids || first.consecutive_from) && starts.size() > 1) slots = make_id_slots(first);

  std::vector<DenseFrame> later(starts.size());
  parallel_for(pool, starts.size() - 1, [&](std::size_t j) {
    std::size_t k = j + 1;
    later[k] = read_dense_frame(source, frame_place(starts, k, source.size, ascii), slots ? &*slots : nullptr, n,
                                arrays.positions.block(k), arrays.cells.block(k));
  });
  auto end_of = [&](std::size_t k) { return k == 0 ? first_read.end : later[k].read.end; };
  auto stops = [&](std::size_t k) { return k > 0 && later[k].read.fault.has_value(); };
  auto met = frames_met(starts, end_of, stops);
  std::optional<Fault> fault;
  if (std::size_t k = met.back(); k > 0) fault = std::move(later[k].read.fault);
  if (auto e = first_error(std::move(fault), file.bad_utf8)) return std::unexpected(std::move(*e));
  // Every line read: now the frames against the first, in order.
  if (first.ids) {
    if (auto id = repeated_id(*first.ids))
      return std::unexpected(mismatch_error({FrameMismatch::Kind::repeated_id, *id}, 0, first.timestep, n));
  }
  for (std::size_t f = 1; f < met.size(); ++f) {
    const DenseFrame& d = later[met[f]];
    if (d.mismatch) return std::unexpected(mismatch_error(*d.mismatch, f, d.read.header.timestep, n));
  }

  keep_frames(arrays, met);
  TrajData data;
  data.unwrapped = first.unwrapped;
  data.timesteps.reserve(met.size());
  data.timesteps.push_back(first.timestep);
  for (std::size_t f = 1; f < met.size(); ++f) {
    const FrameHeader& h = later[met[f]].read.header;
    data.unwrapped = data.unwrapped && h.cols.path;
    data.timesteps.push_back(h.timestep);
  }
  slots.reset();
  data.atoms = std::move(first.atoms);
  first = LammpsFrame{};
  data.positions = std::move(arrays.positions);
  data.cells = std::move(arrays.cells);
  return data;
}

}  // namespace

Result<TrajData> load_dump(Pool& pool, const TextSource& source) {
  return guard_allocation([&] { return read_dump_arrays(pool, source); }, no_memory_for_frames);
}

Result<TrajData> load_dump_text(std::string_view text) { return load_dump(global_pool(), text_source_from_text(text)); }

Result<TrajData> load_dump_file(Pool& pool, const std::string& path) {
  HLCY_TRY(TextSource source, open_text_source(path));
  return load_dump(pool, source);
}

Result<TrajData> load_dump_file(const std::string& path) { return load_dump_file(global_pool(), path); }

}  // namespace hlcy::lammps
