#include "core/selection.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>  // std::iota
#include <span>
#include <string>

#include "platform/text/numparse.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace hlcy {
namespace {

using Indices = std::vector<std::size_t>;

// The indices of the atoms whose kind passes `pred`, in atom order: the test runs once per kind,
// then the atoms' kind numbers are scanned.
template <class Pred>
Indices filter(const AtomTable& atoms, Pred pred) {
  std::vector<char> pass(atoms.kinds.size());
  bool any = false;
  for (std::size_t k = 0; k < pass.size(); ++k) any |= (pass[k] = pred(atoms.kinds[k]) ? 1 : 0) != 0;
  Indices out;
  if (!any) return out;
  const std::size_t n = atoms.size();
  for (std::size_t i = 0; i < n; ++i)
    if (pass[atoms.kind_of[i]]) out.push_back(atoms.index(i));
  return out;
}

// Names compare ignoring ASCII case only: a non-ASCII upper-case letter in an atom's name is
// deliberately not matched by a lower-case query word.
Indices by_element(const AtomTable& atoms, std::string_view name) {
  return filter(atoms, [&](const AtomKind& a) { return ascii_iequals(a.element, name); });
}

// The test of the short-element-name form. For a non-empty text of one or two bytes it decides
// nothing that the bare-element-name fallback would not decide the same way (both compare the
// single word with `element`), so ASCII letters plus any multi-byte character stand in for the
// Alphabetic property here.
bool short_alphabetic(std::string_view q) {
  if (q.size() >= 3) return false;
  for (char c : q) {
    auto u = static_cast<unsigned char>(c);
    bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
    if (!letter) return false;
  }
  return true;
}

// span + 1 in decimal, also when span + 1 does not fit in a size.
std::string format_count_plus_one(std::size_t span) {
  static_assert(sizeof(std::size_t) == 8, "the text below is 2^64");
  if (span != SIZE_MAX) return std::to_string(span + 1);
  return "18446744073709551616";
}

// A selection while a query is worked out: a list, or an index range kept as its bounds, so that a
// range reaching far past the atoms ("index 0 to 99999999" on 9 atoms) costs nothing before a
// conjunction narrows it or the bounds check refuses it.
struct Sel {
  Indices list;
  bool is_range = false;
  std::size_t first = 0;
  std::size_t count = 0;  // the range is first, first + 1, …, first + count − 1

  static Sel range(std::size_t first, std::size_t count) { return Sel{{}, true, first, count}; }
  // Written without first + count, which overflows for a range ending at the largest index.
  bool in_range(std::size_t v) const { return v >= first && v - first < count; }
  std::size_t last() const { return first + (count - 1); }  // only when count > 0
};

// The whole query a call works on: the lower-cased text that every word below points into, and the
// text as the caller typed it, from which an error quotes the word.
struct Query {
  std::string_view lower;
  std::string_view typed;
};

// The 1-based number of the word `word` (a view into q.lower) starts in, and that word as typed
// when it is the same word (a hyphen of a pair query can cut a typed word in two).
std::pair<std::size_t, std::string> locate_word(const Query& q, std::string_view word) {
  std::string_view before = q.lower.substr(0, static_cast<std::size_t>(word.data() - q.lower.data()));
  std::vector<std::string_view> earlier = split_whitespace(before);
  bool inside_previous = !earlier.empty() && earlier.back().data() + earlier.back().size() == before.data() + before.size();
  std::size_t number = earlier.size() + (inside_previous ? 0 : 1);
  std::vector<std::string_view> typed = split_whitespace(q.typed);
  if (number <= typed.size() && unicode_lower(typed[number - 1]) == word) return {number, std::string(typed[number - 1])};
  return {number, std::string(word)};
}

// A word no form of the language reads where it stands.
std::unexpected<Error> unexpected_word(const Query& q, std::string_view word) {
  auto [number, text] = locate_word(q, word);
  return fail("Unexpected word \"{}\" at word {} of the query", text, number);
}

// A first word that is no keyword, followed by more words: a bare element name stands alone.
std::unexpected<Error> unknown_keyword(const Query& q, std::string_view word) {
  auto [number, text] = locate_word(q, word);
  return fail("Unknown keyword \"{}\" at word {} of the query", text, number);
}

// The range first, first + 1, …, first + count − 1; the count is capped so a typo cannot exhaust memory.
Result<Sel> index_range(std::size_t first, std::size_t count) {
  if (count > kMaxIndexRange) {
    return fail("Index range of {} indices is too long (at most {})", count, kMaxIndexRange);
  }
  return Sel::range(first, count);
}

Result<Sel> index_forms(const Query& ctx, std::string_view q, const std::vector<std::string_view>& words) {
  if (q.find(" to ") != std::string_view::npos) {
    HLCY_TRY(auto first, parse_usize(words[1]));
    if (words.size() < 4) return fail("Missing end of index range");
    if (words[2] != "to") return unexpected_word(ctx, words[2]);
    HLCY_TRY(auto last, parse_usize(words[3]));
    if (words.size() > 4) return unexpected_word(ctx, words[4]);
    if (first > last) return Sel{};
    // Counted without forming last + 1, which overflows for the largest index.
    std::size_t span = last - first;
    if (span >= kMaxIndexRange) {
      return fail("Index range of {} indices is too long (at most {})", format_count_plus_one(span), kMaxIndexRange);
    }
    return index_range(first, span + 1);
  }
  std::string_view w = words[1];
  std::size_t colon = w.find(':');
  if (colon != std::string_view::npos && w.find(':', colon + 1) == std::string_view::npos) {
    HLCY_TRY(auto start, parse_usize(w.substr(0, colon)));
    HLCY_TRY(auto end, parse_usize(w.substr(colon + 1)));
    if (words.size() > 2) return unexpected_word(ctx, words[2]);
    if (end <= start) return Sel{};
    return index_range(start, end - start);
  }
  Sel out;
  for (std::size_t k = 1; k < words.size(); ++k) {
    auto v = parse_usize(words[k]);
    if (!v) return unexpected_word(ctx, words[k]);
    out.list.push_back(*v);
  }
  return out;
}

// Whether the trimmed text's first word is "not".
bool is_not_word(std::string_view t) {
  if (!t.starts_with("not")) return false;
  std::string_view tail = t.substr(3);
  return tail.empty() || trim(tail).data() != tail.data();
}

// The distinct values of a list, sorted: the lookup table of the set operations below. It is built
// from the smaller side, 8 bytes a value, so a long index list costs its own list and no hash
// set several times that size; a table without gaps is looked up by offset.
struct Lookup {
  Indices keys;
  bool contiguous = false;

  explicit Lookup(Indices v) : keys(std::move(v)) {
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    contiguous = keys.empty() || keys.back() - keys.front() == keys.size() - 1;
  }

  // The position of `v` among the keys, or keys.size() when it is none of them.
  std::size_t find(std::size_t v) const {
    if (contiguous) return keys.empty() || v < keys.front() || v > keys.back() ? keys.size() : v - keys.front();
    auto it = std::lower_bound(keys.begin(), keys.end(), v);
    return it != keys.end() && *it == v ? static_cast<std::size_t>(it - keys.begin()) : keys.size();
  }
  bool contains(std::size_t v) const { return find(v) != keys.size(); }

  // For each key, whether it occurs among `values`.
  std::vector<char> occurring_in(const Indices& values) const {
    std::vector<char> seen(keys.size(), 0);
    for (std::size_t v : values)
      if (std::size_t k = find(v); k != keys.size()) seen[k] = 1;
    return seen;
  }
};

// The indices of the atoms, in atom order, for which `keep(index)` holds.
template <class Keep>
Indices indices_where(const AtomTable& atoms, Keep keep) {
  Indices out;
  for (std::size_t i = 0; i < atoms.size(); ++i)
    if (const std::size_t index = atoms.index(i); keep(index)) out.push_back(index);
  return out;
}

// Only the atoms' own index values can be dropped, so the table is the atoms', not the sub-result's.
Indices complement(const AtomTable& atoms, const Sel& sub) {
  if (sub.is_range) return indices_where(atoms, [&](std::size_t index) { return !sub.in_range(index); });
  Indices own = indices_where(atoms, [](std::size_t) { return true; });
  Lookup table(std::move(own));
  std::vector<char> drop = table.occurring_in(sub.list);
  return indices_where(atoms, [&](std::size_t index) { return !drop[table.find(index)]; });
}

// Keeps the entries of `running` that occur in `sub`, in their order.
void keep_common(Sel& running, const Sel& sub) {
  if (running.is_range && sub.is_range) {
    if (running.count == 0 || sub.count == 0) {
      running = Sel{};
      return;
    }
    std::size_t lo = std::max(running.first, sub.first), hi = std::min(running.last(), sub.last());
    running = lo > hi ? Sel{} : Sel::range(lo, hi - lo + 1);
  } else if (running.is_range) {
    // An ascending range without repeats keeps the distinct values of `sub` inside it, ascending.
    Indices kept = Lookup(sub.list).keys;
    std::erase_if(kept, [&](std::size_t i) { return !running.in_range(i); });
    running = Sel{std::move(kept)};
  } else if (sub.is_range) {
    std::erase_if(running.list, [&](std::size_t i) { return !sub.in_range(i); });
  } else if (running.list.size() <= sub.list.size()) {
    Lookup table(running.list);
    std::vector<char> seen = table.occurring_in(sub.list);
    std::erase_if(running.list, [&](std::size_t i) { return !seen[table.find(i)]; });
  } else {
    Lookup table(sub.list);
    std::erase_if(running.list, [&](std::size_t i) { return !table.contains(i); });
  }
}

// Everything after the normalising step, on the trimmed lower-case text q (a piece of ctx.lower).
Result<Sel> select_normalised(const SelectionEngine& engine, const Query& ctx, std::string_view q) {
  const auto& atoms = engine.atoms;

  // Conjunction, cut first, so " and " binds more loosely than every other form. Each part is a
  // full query; the text is lower-case already, so selecting a part starts at trimming it.
  if (q.find(" and ") != std::string_view::npos) {
    constexpr std::string_view sep = " and ";
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t pos; (pos = q.find(sep, start)) != std::string_view::npos; start = pos + sep.size())
      parts.push_back(q.substr(start, pos - start));
    parts.push_back(q.substr(start));
    auto running = select_normalised(engine, ctx, trim(parts[0]));
    if (!running) return running;
    for (std::size_t k = 1; k < parts.size(); ++k) {
      auto sub = select_normalised(engine, ctx, trim(parts[k]));
      if (!sub) return sub;
      keep_common(*running, *sub);
    }
    return running;
  }

  // Short element name: a short alphabetic text (the empty one included) is an element name.
  if (short_alphabetic(q)) return Sel{by_element(atoms, q)};

  std::vector<std::string_view> words = split_whitespace(q);
  std::string_view w1 = words.empty() ? std::string_view{} : words[0];

  // Negation: the complement, in atom order, of the rest after "not" and the white space after it. A chain
  // "not not … X" is peeled in a loop rather than by recursion, so no query can exhaust the
  // stack; the rest is already lower-case, and trimming it is what selecting it would do first.
  if (w1 == "not") {
    std::size_t nots = 0;
    std::string_view rest = q;
    while (is_not_word(rest)) {
      if (rest.size() == 3) return fail("Missing selection after not");
      rest = trim(rest.substr(3));
      ++nots;
    }
    // The rest holds no " and " (q has none) and does not start with "not".
    auto inner = select_normalised(engine, ctx, rest);
    if (!inner) return inner;
    Indices out = complement(atoms, *inner);
    // The complement depends only on the set of its input, so two "not"s are as good as four.
    if (nots % 2 == 0) out = complement(atoms, Sel{std::move(out)});
    return Sel{std::move(out)};
  }

  // Keyword forms: type, index, element, resname/residue; each reads a set number of words, and a
  // word past them is refused rather than dropped ("element O or element C" is no "or").
  if (w1 == "type") {
    if (words.size() < 2) return fail("Missing type ID");
    HLCY_TRY(auto id, parse_u32(words[1]));
    if (words.size() > 2) return unexpected_word(ctx, words[2]);
    return Sel{filter(atoms, [&](const AtomKind& a) { return a.type_id == id; })};
  }
  if (w1 == "index") {
    if (words.size() < 2) return fail("Missing index range");
    return index_forms(ctx, q, words);
  }
  if (w1 == "element") {
    if (words.size() < 2) return fail("Missing element name");
    if (words.size() > 2) return unexpected_word(ctx, words[2]);
    return Sel{by_element(atoms, words[1])};
  }
  if (w1 == "resname" || w1 == "residue") {
    if (words.size() < 2) return fail("Missing residue name");
    if (words.size() > 2) return unexpected_word(ctx, words[2]);
    return Sel{filter(atoms, [&](const AtomKind& a) { return ascii_iequals(a.res_name, words[1]); })};
  }
  // Bare element name: a first word that is no keyword is an element name, and stands alone; a
  // misspelt keyword ("elemnt O", "name O") must not quietly select nothing.
  if (words.size() > 1) return unknown_keyword(ctx, w1);
  return Sel{by_element(atoms, w1)};
}

// The indices of a finished selection. A range reaching past the atoms is refused here, with the
// callers' bounds message, before it is expanded: its first number past the last atom is one
// that the bounds check would refuse.
Result<Indices> finish(const SelectionEngine& engine, Sel s) {
  if (!s.is_range) return std::move(s.list);
  const std::size_t n = engine.atoms.size();
  if (s.count == 0) return Indices{};
  if (s.last() >= n) {
    const std::size_t beyond = std::max(s.first, n);
    HLCY_CHECK(check_indices(std::span(&beyond, 1), n));
  }
  Indices out(s.count);
  std::iota(out.begin(), out.end(), s.first);
  return out;
}

Result<Indices> select_side(const SelectionEngine& engine, const Query& ctx, std::string_view side) {
  HLCY_TRY(Sel s, select_normalised(engine, ctx, trim(side)));
  return finish(engine, std::move(s));
}

}  // namespace

Result<std::vector<std::size_t>> SelectionEngine::select(std::string_view query) const {
  if (!is_valid_utf8(query)) return fail("Query is not valid UTF-8");
  std::string q = unicode_lower(trim(query));
  return select_side(*this, Query{q, query}, q);
}

Result<SelectionPair> SelectionEngine::select_pair(std::string_view query) const {
  if (!is_valid_utf8(query)) return fail("Query is not valid UTF-8");
  std::string q = unicode_lower(query);
  std::string_view qv = q;
  std::string_view before = qv, after = qv;
  bool split = false;
  for (std::string_view sep : {std::string_view(" with "), std::string_view(" - "), std::string_view("-")}) {
    std::size_t pos = qv.find(sep);
    if (pos != std::string_view::npos) {
      before = qv.substr(0, pos);
      after = qv.substr(pos + sep.size());
      split = true;
      break;
    }
  }
  const Query ctx{qv, query};
  HLCY_TRY(auto a, select_side(*this, ctx, before));
  if (!split) {
    Indices copy = a;
    return SelectionPair{std::move(copy), std::move(a)};
  }
  HLCY_TRY(auto b, select_side(*this, ctx, after));
  return SelectionPair{std::move(a), std::move(b)};
}

}  // namespace hlcy
