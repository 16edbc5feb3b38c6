#include "parsers/gromacs.hpp"

#include <array>
#include <iterator>   // std::size
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::length_error from reserve
#include <utility>

#include "parsers/frame_reserve.hpp"
#include "platform/elements.hpp"
#include "platform/numparse.hpp"
#include "platform/text_scan.hpp"
#include "platform/unicode_upper.hpp"

namespace hlcy::gromacs {
namespace {

using scan::trim_space;

bool upper_equals(std::string_view symbol, std::string_view upper) {
  if (symbol.size() != upper.size()) return false;
  for (std::size_t k = 0; k < symbol.size(); ++k) {
    char c = symbol[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[k]) return false;
  }
  return true;
}

// Bytes [lo, hi) of a line, clipped to its length.
std::string_view field(std::string_view line, std::size_t lo, std::size_t hi) {
  if (lo >= line.size()) return {};
  return line.substr(lo, std::min(hi, line.size()) - lo);
}

std::optional<Vec3> parse_position(std::string_view line) {
  Vec3 p;
  for (int a = 0; a < 3; ++a) {
    auto v = parse_f64(trim_space(field(line, 20 + 8 * a, 28 + 8 * a)));
    if (!v) return std::nullopt;
    p[a] = *v * 10.0;
  }
  return p;
}

Result<GromacsTrajectory> read_header(LineReader& reader) {
  GromacsTrajectory traj;
  std::string_view line;
  auto got = reader.read_line(line);
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail("Empty GRO file");
  got = reader.read_line(line);
  if (!got) return std::unexpected(got.error());
  auto n = parse_usize(trim_space(line));
  if (!n) return std::unexpected(n.error());
  for (std::size_t i = 0; i < *n; ++i) {
    got = reader.read_line(line);
    if (!got) return std::unexpected(got.error());
    if (line.size() < 20) return fail("Malformed GRO line at atom {}", i);
    AtomInfo a;
    a.element = guess_element(trim_space(field(line, 10, 15)));
    a.res_name = std::string(trim_space(field(line, 5, 10)));
    a.index = i;
    a.type_id = 0;
    traj.atoms.push_back(std::move(a));
    traj.has_position.push_back(line.size() >= 44);
  }
  return traj;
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
      if (e.symbol.size() == 2 && upper_equals(e.symbol, two)) return std::string(e.symbol);
  }
  if (!upper.empty()) {
    std::string_view one = std::string_view(upper).substr(0, 1);
    for (const ElementInfo& e : kPeriodicTable)
      if (e.symbol.size() == 1 && upper_equals(e.symbol, one)) return std::string(e.symbol);
  }
  return "X";
}

Result<GromacsTrajectory> GromacsTrajectory::open(const std::string& path) {
  Result<GromacsTrajectory> traj = [&]() -> Result<GromacsTrajectory> {
    auto first = open_line_reader(path);
    if (!first) return std::unexpected(first.error());
    try {
      return read_header(*first);
    } catch (const std::bad_alloc&) {
      return fail("Cannot allocate memory for the atoms of the GRO file");
    }
  }();  // the first reader is closed here
  if (!traj) return traj;
  auto second = open_line_reader(path);
  if (!second) return std::unexpected(second.error());
  traj->reader = std::move(*second);
  return traj;
}

Result<GromacsTrajectory> GromacsTrajectory::open_text(std::string_view text) {
  LineReader first = line_reader_from_text(text);
  Result<GromacsTrajectory> traj;
  try {
    traj = read_header(first);
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate memory for the atoms of the GRO file");
  }
  if (!traj) return traj;
  traj->reader = line_reader_from_text(text);
  return traj;
}

std::optional<GroFrame> GromacsTrajectory::read_frame() {
  std::string_view line;
  auto got = reader.read_line(line);
  if (!got || !*got) return std::nullopt;  // title
  got = reader.read_line(line);
  if (!got) return std::nullopt;
  auto m = parse_usize(trim_space(line));
  if (!m) return std::nullopt;
  GroFrame frame;
  // Only lines of at least 44 bytes give positions: never reserve beyond what the file can hold.
  std::size_t room = *m;
  if (auto left = bytes_left_hint(reader)) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *left / 44 + 1));
  try {
    frame.positions.reserve(room);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < *m; ++i) {
    got = reader.read_line(line);
    // At the end of the file the box line is missing too, so the frame is lost either way; stop
    // now rather than count through a huge atom count.
    if (!got || !*got) return std::nullopt;
    if (line.size() < 44) continue;
    auto p = parse_position(line);
    if (!p) return std::nullopt;
    frame.positions.push_back(*p);
  }
  got = reader.read_line(line);
  if (!got) return std::nullopt;
  auto tokens = scan::space_tokens(line);
  std::array<std::string_view, 3> box;
  for (auto& t : box) {
    t = tokens.next();
    if (t.empty()) return std::nullopt;
  }
  for (int a = 0; a < 3; ++a) {
    auto v = parse_f64(box[a]);
    if (!v) return std::nullopt;
    frame.cell[a][a] = *v * 10.0;
  }
  return frame;
}

Result<TrajData> load_gro(GromacsTrajectory& trajectory) {
  std::vector<double> positions, cells;
  std::size_t n = 0, n_frames = 0;
  std::uint64_t total_bytes = file_size_hint(trajectory.reader);
  try {
    while (auto frame = trajectory.read_frame()) {
      if (n_frames == 0) {
        n = frame->positions.size();
        reserve_for_frames(positions, cells, total_bytes, trajectory.reader.bytes_consumed, n);
      } else if (frame->positions.size() < n) {
        return fail("Frame {} has {} atoms, fewer than the {} atoms of the first frame", n_frames,
                    frame->positions.size(), n);
      }
      for (std::size_t i = 0; i < n; ++i)
        positions.insert(positions.end(), frame->positions[i].begin(), frame->positions[i].end());
      for (const Vec3& row : frame->cell) cells.insert(cells.end(), row.begin(), row.end());
      ++n_frames;
    }
  } catch (const std::bad_alloc&) {
    return fail("Cannot allocate memory for the frames of the GRO file");
  } catch (const std::length_error&) {
    return fail("Cannot allocate memory for the frames of the GRO file");
  }
  if (n_frames == 0) return fail("No frames found in GRO file");

  TrajData data;
  data.positions = Array3{n_frames, n, 3, std::move(positions)};
  data.cells = Array3{n_frames, 3, 3, std::move(cells)};
  data.atoms = std::move(trajectory.atoms);
  if (data.atoms.size() > n) {
    // Lines of 20 to 43 bytes named an atom but gave it no position: drop those atoms so that
    // atom k describes position k (when the file changed between the two passes, keep the first n).
    std::size_t with_position = 0;
    for (bool b : trajectory.has_position) with_position += b;
    if (with_position == n && trajectory.has_position.size() == data.atoms.size()) {
      std::vector<AtomInfo> kept;
      kept.reserve(n);
      for (std::size_t i = 0; i < data.atoms.size(); ++i)
        if (trajectory.has_position[i]) kept.push_back(std::move(data.atoms[i]));
      data.atoms = std::move(kept);
    } else {
      data.atoms.resize(n);
    }
    for (std::size_t i = 0; i < n; ++i) data.atoms[i].index = i;
  }
  return data;
}

Result<TrajData> load_gro_file(const std::string& path) {
  auto traj = GromacsTrajectory::open(path);
  if (!traj) return std::unexpected(traj.error());
  return load_gro(*traj);
}

}  // namespace hlcy::gromacs
