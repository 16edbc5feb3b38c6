#include "parsers/lammps.hpp"

#include <algorithm>
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::length_error from reserve
#include <utility>

#include "parsers/frame_reserve.hpp"
#include "platform/numparse.hpp"
#include "platform/text_scan.hpp"

namespace hlcy::lammps {
namespace {

using scan::trim_space;

constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

// The next line, or an empty view at the end of the file (a missing line reads as empty).
Result<std::string_view> next_line(LineReader& reader) {
  std::string_view line;
  auto got = reader.read_line(line);
  if (!got) return std::unexpected(got.error());
  return line;
}

// (lo, hi, tilt) of one box line; a token that is not a number counts as 0.0.
Result<std::array<double, 3>> parse_box_line(std::string_view line) {
  std::array<double, 3> v{};
  std::size_t count = 0;
  auto tokens = scan::space_tokens(line);
  for (auto t = tokens.next(); !t.empty() && count < 3; t = tokens.next()) {
    auto x = parse_f64(t);
    v[count++] = x ? *x : 0.0;
  }
  if (count < 2) return fail("Invalid box bounds");
  return v;
}

struct Columns {
  std::size_t type = kNoColumn, x = kNoColumn, y = kNoColumn, z = kNoColumn, element = kNoColumn;
  std::size_t last = 0;  // highest column index an atom line must reach
  bool scaled = false;
};

template <std::size_t K>
std::size_t first_of(const std::vector<std::string>& names, const std::array<std::string_view, K>& wanted) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (std::find(wanted.begin(), wanted.end(), names[k]) != wanted.end()) return k;
  return kNoColumn;
}

Result<Columns> resolve_columns(std::string_view header) {
  std::vector<std::string> names;
  std::size_t n_tokens = 0;
  auto tokens = scan::space_tokens(header);
  for (auto t = tokens.next(); !t.empty(); t = tokens.next()) {
    // The first two tokens are "ITEM:" and "ATOMS".
    if (n_tokens++ >= 2) names.emplace_back(t);
  }
  if (n_tokens < 2) return fail("Invalid ATOMS header line: '{}'", std::string(trim_space(header)));
  Columns c;
  c.type = first_of(names, std::array<std::string_view, 1>{"type"});
  if (c.type == kNoColumn) return fail("No type col");
  c.x = first_of(names, std::array<std::string_view, 4>{"x", "xs", "xu", "xsu"});
  if (c.x == kNoColumn) return fail("No x col");
  c.y = first_of(names, std::array<std::string_view, 4>{"y", "ys", "yu", "ysu"});
  if (c.y == kNoColumn) return fail("No y col");
  c.z = first_of(names, std::array<std::string_view, 4>{"z", "zs", "zu", "zsu"});
  if (c.z == kNoColumn) return fail("No z col");
  c.element = first_of(names, std::array<std::string_view, 1>{"element"});
  c.scaled = first_of(names, std::array<std::string_view, 6>{"xs", "ys", "zs", "xsu", "ysu", "zsu"}) != kNoColumn;
  c.last = std::max({c.type, c.x, c.y, c.z});
  if (c.element != kNoColumn) c.last = std::max(c.last, c.element);
  return c;
}

Result<double> parse_coordinate(std::string_view token) {
  auto v = parse_f64(token);
  if (!v) return fail("error while parsing a float");
  return *v;
}

// Reads the rest of a frame after its "ITEM: TIMESTEP" line into `frame`.
Result<void> read_frame_body(LineReader& reader, LammpsFrame& frame) {
  auto line = next_line(reader);
  if (!line) return std::unexpected(line.error());
  auto timestep = parse_u64(trim_space(*line));
  if (!timestep) return std::unexpected(timestep.error());
  frame.timestep = *timestep;

  if (auto skip = next_line(reader); !skip) return std::unexpected(skip.error());  // NUMBER OF ATOMS
  line = next_line(reader);
  if (!line) return std::unexpected(line.error());
  auto n_atoms = parse_usize(trim_space(*line));
  if (!n_atoms) return std::unexpected(n_atoms.error());
  frame.n_atoms = *n_atoms;

  if (auto skip = next_line(reader); !skip) return std::unexpected(skip.error());  // BOX BOUNDS
  for (int axis = 0; axis < 3; ++axis) {
    line = next_line(reader);
    if (!line) return std::unexpected(line.error());
    auto box = parse_box_line(*line);
    if (!box) return std::unexpected(box.error());
    frame.bounds[2 * axis] = (*box)[0];
    frame.bounds[2 * axis + 1] = (*box)[1];
    frame.bounds[6 + axis] = (*box)[2];
  }

  line = next_line(reader);
  if (!line) return std::unexpected(line.error());
  auto cols = resolve_columns(*line);
  if (!cols) return std::unexpected(cols.error());

  // Room for the whole frame at once. An atom line holds at least one byte and one separator per
  // column, so a count the rest of the file cannot hold reserves no more than the file allows
  // and ends at the first missing line.
  std::size_t room = frame.n_atoms;
  if (auto left = bytes_left_hint(reader)) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *left / (2 * (cols->last + 1)) + 1));
  frame.types.clear();
  frame.positions.clear();
  if (cols->element != kNoColumn) {
    if (!frame.elements) frame.elements.emplace();
    frame.elements->clear();
  } else {
    frame.elements.reset();
  }
  try {
    frame.types.reserve(room);
    frame.positions.reserve(room);
    if (frame.elements) frame.elements->reserve(room);
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate memory for {} atoms", frame.n_atoms);
  } catch (const std::length_error&) {
    return fail("Cannot allocate memory for {} atoms", frame.n_atoms);
  }

  std::array<std::string_view, 5> field{};  // type, x, y, z, element
  for (std::size_t i = 0; i < frame.n_atoms; ++i) {
    line = next_line(reader);
    if (!line) return std::unexpected(line.error());
    auto tokens = scan::space_tokens(*line);
    std::size_t k = 0;
    for (; k <= cols->last; ++k) {
      std::string_view t = tokens.next();
      if (t.empty()) break;
      if (k == cols->type) field[0] = t;
      if (k == cols->x) field[1] = t;
      if (k == cols->y) field[2] = t;
      if (k == cols->z) field[3] = t;
      if (k == cols->element) field[4] = t;
    }
    // Fields are taken in the order type, element, x, y, z, so a bad value before the point
    // where a short line runs out is reported as that value's error.
    auto short_line = [&] {
      return fail("Atom line {} of timestep {} has {} columns, the ATOMS header needs {}", i + 1, frame.timestep, k,
                  cols->last + 1);
    };
    if (cols->type >= k) return short_line();
    auto type = parse_u32(field[0]);
    if (!type) return std::unexpected(type.error());
    frame.types.push_back(*type);
    if (frame.elements) {
      if (cols->element >= k) return short_line();
      frame.elements->emplace_back(field[4]);
    }
    const std::size_t coord_col[3] = {cols->x, cols->y, cols->z};
    Vec3 p;
    for (int a = 0; a < 3; ++a) {
      if (coord_col[a] >= k) return short_line();
      auto v = parse_coordinate(field[1 + a]);
      if (!v) return std::unexpected(v.error());
      p[a] = *v;
    }
    frame.positions.push_back(p);
  }

  if (cols->scaled) {
    BoxGeometry box = box_geometry(frame.bounds);
    const Mat3& h = box.cell;
    for (Vec3& p : frame.positions) {
      double sx = p[0], sy = p[1], sz = p[2];
      p = {box.origin[0] + h[0][0] * sx + h[1][0] * sy + h[2][0] * sz,
           box.origin[1] + h[1][1] * sy + h[2][1] * sz,
           box.origin[2] + h[2][2] * sz};
    }
  }
  return {};
}

void write_cell(const std::array<double, 9>& bounds, double* out) {
  Mat3 h = box_geometry(bounds).cell;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = h[r][c];
}

std::string fewer_atoms_message(std::size_t f, std::size_t n, std::size_t first) {
  return fmt::format("Frame {} has {} atoms, fewer than the {} atoms of the first frame", f, n, first);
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

Result<void> read_dump_frames(LineReader& reader, const std::function<Result<void>(LammpsFrame&)>& on_frame) {
  LammpsFrame frame;
  for (;;) {
    std::string_view line;
    auto got = reader.read_line(line);
    if (!got) return std::unexpected(got.error());
    if (!*got) return {};
    if (!trim_space(line).starts_with("ITEM: TIMESTEP")) continue;
    if (auto r = read_frame_body(reader, frame); !r) return r;
    if (auto r = on_frame(frame); !r) return r;
  }
}

Result<LammpsTrajectory> parse_dump(LineReader& reader) {
  LammpsTrajectory traj;
  try {
    auto r = read_dump_frames(reader, [&](LammpsFrame& f) -> Result<void> {
      traj.frames.push_back(std::move(f));
      return {};
    });
    if (!r) return std::unexpected(r.error());
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate memory for the frames of the dump");
  }
  return traj;
}

Result<LammpsTrajectory> parse_dump_text(std::string_view text) {
  LineReader reader = line_reader_from_text(text);
  return parse_dump(reader);
}

Result<LammpsTrajectory> parse_dump_file(const std::string& path) {
  auto reader = open_line_reader(path);
  if (!reader) return std::unexpected(reader.error());
  return parse_dump(*reader);
}

Result<DumpArrays> traj_to_arrays(const LammpsTrajectory& trajectory) {
  if (trajectory.frames.empty()) return fail("No frames found in LAMMPS dump");
  std::size_t n_frames = trajectory.frames.size();
  std::size_t n = trajectory.frames.front().n_atoms;
  for (std::size_t f = 0; f < n_frames; ++f)
    if (trajectory.frames[f].n_atoms < n) return fail(fewer_atoms_message(f, trajectory.frames[f].n_atoms, n));
  auto positions = Array3::zeros(n_frames, n, 3);
  if (!positions) return std::unexpected(positions.error());
  auto cells = Array3::zeros(n_frames, 3, 3);
  if (!cells) return std::unexpected(cells.error());
  for (std::size_t f = 0; f < n_frames; ++f) {
    const LammpsFrame& frame = trajectory.frames[f];
    double* out = positions->block(f);
    for (std::size_t i = 0; i < n; ++i)
      for (int a = 0; a < 3; ++a) out[3 * i + a] = frame.positions[i][a];
    write_cell(frame.bounds, cells->block(f));
  }
  return DumpArrays{std::move(*positions), std::move(*cells)};
}

std::vector<AtomInfo> atom_infos(const LammpsFrame& first_frame) {
  std::vector<AtomInfo> infos;
  infos.reserve(first_frame.n_atoms);
  for (std::size_t i = 0; i < first_frame.n_atoms; ++i) {
    AtomInfo a;
    a.element = first_frame.elements ? (*first_frame.elements)[i] : std::to_string(first_frame.types[i]);
    a.res_name = "UNK";
    a.index = i;
    a.type_id = first_frame.types[i];
    infos.push_back(std::move(a));
  }
  return infos;
}

Result<TrajData> load_dump(LineReader& reader) {
  TrajData data;
  std::vector<double> positions, cells;
  std::size_t n = 0, n_frames = 0;
  std::uint64_t total_bytes = file_size_hint(reader);
  try {
    auto r = read_dump_frames(reader, [&](LammpsFrame& frame) -> Result<void> {
      if (n_frames == 0) {
        n = frame.n_atoms;
        data.atoms = atom_infos(frame);
        reserve_for_frames(positions, cells, total_bytes, reader.bytes_consumed, n);
      } else if (frame.n_atoms < n) {
        return fail(fewer_atoms_message(n_frames, frame.n_atoms, n));
      }
      for (std::size_t i = 0; i < n; ++i) positions.insert(positions.end(), frame.positions[i].begin(), frame.positions[i].end());
      cells.resize(cells.size() + 9);
      write_cell(frame.bounds, cells.data() + cells.size() - 9);
      ++n_frames;
      return {};
    });
    if (!r) return std::unexpected(r.error());
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate memory for the frames of the dump");
  } catch (const std::length_error&) {
    return fail("Cannot allocate memory for the frames of the dump");
  }
  if (n_frames == 0) return fail("No frames found in LAMMPS dump");
  data.positions = Array3{n_frames, n, 3, std::move(positions)};
  data.cells = Array3{n_frames, 3, 3, std::move(cells)};
  return data;
}

Result<TrajData> load_dump_file(const std::string& path) {
  auto reader = open_line_reader(path);
  if (!reader) return std::unexpected(reader.error());
  return load_dump(*reader);
}

}  // namespace hlcy::lammps
