#include "python/files.hpp"

#include "platform/text/text.hpp"

namespace hlcy::py {

std::string extension_kind(std::string_view path) {
  // Trailing separators and "." components do not end a path's final component ("a.mol2/." names a.mol2).
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (!path.ends_with("/.")) break;
    path.remove_suffix(2);
  }
  std::string_view name = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

}  // namespace hlcy::py
