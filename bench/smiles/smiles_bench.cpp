// Times parse_smiles + assign_partial_charges for each SMILES line on standard input and prints
// one JSON object per molecule: the median time over the repeats (argument 1, default 5) and the
// elements and bonds, and the positions of every run ("runs"), for compare_rdkit.py; plus one more run done
// stage by stage (start template, embedding, pre-relaxation, charges) for the time breakdown.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "ostrel/src/optimizer.hpp"
#include "platform/text/numparse.hpp"

namespace {

// Wraps in quotes and escapes only double quotes and backslashes, e.g. a"b becomes "a\"b"; other
// characters pass through unchanged.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t repeats = 5;
  if (argc > 1) {
    auto r = hlcy::parse_usize(argv[1]);
    if (!r || *r == 0) {
      std::fprintf(stderr, "usage: smiles_bench [repeats >= 1] < smiles.txt\n");
      return 2;
    }
    repeats = *r;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::vector<double> times;
    hlcy::MoleculeTemplate t;
    std::vector<std::vector<hlcy::Vec3>> runs;
    // Each repeat times parse_smiles and assign_partial_charges together. t keeps the last
    // repeat's template, which supplies the printed elements and bonds.
    for (std::size_t k = 0; k < repeats; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = hlcy::smiles::parse_smiles(line);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return 1;
      }
      hlcy::assign_partial_charges(*r);
      auto t1 = std::chrono::steady_clock::now();
      times.push_back(std::chrono::duration<double>(t1 - t0).count());
      t = std::move(*r);
      runs.emplace_back();
      // The positions from every repeat are kept, so the "runs" array shows how the geometry
      // varies between runs.
      for (const auto& a : t.atoms) runs.back().push_back(a.position);
    }
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) {
      return std::chrono::duration<double>(b - a).count();
    };
    auto s0 = clock::now();
    // The staged breakdown is a single extra run outside the repeats. Its times are not part of
    // the median.
    auto staged = hlcy::smiles::smiles_start_template(line);
    auto s1 = clock::now();
    // Uses the same embedding settings as the engines benchmark (step 0.15, 1500 iterations).
    ostrel::VseprOptimizer{.step = 0.15, .max_iterations = 1500}.optimize(staged->atoms, staged->bonds);
    auto s2 = clock::now();
    hlcy::relax::pre_relax(*staged);
    auto s3 = clock::now();
    hlcy::assign_partial_charges(*staged);
    auto s4 = clock::now();
    std::sort(times.begin(), times.end());
    // For an odd count this is the middle value: the default 5 repeats give index 2. For an even
    // count it is the mean of the two middle values: sorted times 1, 2, 3, 5 give 2.5.
    double median = times.size() % 2 ? times[times.size() / 2]
                                     : 0.5 * (times[times.size() / 2 - 1] + times[times.size() / 2]);
    std::string out = fmt::format(
        "{{\"smiles\": {}, \"seconds\": {:.9f}, \"stages\": [{:.9f}, {:.9f}, {:.9f}, {:.9f}], \"elements\": [",
        json_string(line), median, seconds(s0, s1), seconds(s1, s2), seconds(s2, s3), seconds(s3, s4));
    for (std::size_t i = 0; i < t.atoms.size(); ++i) out += (i ? ", " : "") + json_string(t.atoms[i].element);
    out += "], \"bonds\": [";
    for (std::size_t i = 0; i < t.bonds.size(); ++i) {
      out += fmt::format("{}[{}, {}]", i ? ", " : "", t.bonds[i].a, t.bonds[i].b);
    }
    // One bracketed list of [x, y, z] triples per repeat, in atom order.
    out += "], \"runs\": [";
    for (std::size_t k = 0; k < runs.size(); ++k) {
      out += k ? ", [" : "[";
      for (std::size_t i = 0; i < runs[k].size(); ++i) {
        const auto& p = runs[k][i];
        out += fmt::format("{}[{:.6f}, {:.6f}, {:.6f}]", i ? ", " : "", p[0], p[1], p[2]);
      }
      out += "]";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
  }
  return 0;
}
