/*
 * Finds the byte span that an edit should replace, by trying three readings in turn and stopping
 * at the first that yields a hit. The second reading searches converted copies of both texts and
 * then maps the offsets back, so a reported span refers to the file's own bytes. The third parses
 * the file with tree-sitter and walks the tree, comparing nodes to the old text with white space
 * stripped from both. A hit count above one is handed back with the first span, and the caller
 * decides what to do with it.
 */
#include "tools/edit_match.hpp"

#include <tree_sitter/api.h>

#include <memory>
#include <vector>

#include "core/utf8.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_cpp();
}

namespace varnel::tools {

namespace {

// Must list the same code points that normalize_smart_quotes replaces: locate_edit_target counts
// each of them as one byte when it maps offsets back, so a mismatch would shift the span.
bool is_smart(char32_t c) {
  return c == 0x2018 || c == 0x2019 || c == 0x201B || c == 0x201C || c == 0x201D || c == 0x201F;
}

// Takes the extension without its dot and lowers ASCII letters first, so "RS" and "rs" both select
// Rust. A null result means no grammar, and the structural search then ends without a match.
const TSLanguage* grammar_for(std::string ext) {
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "rs") return tree_sitter_rust();
  if (ext == "js" || ext == "jsx" || ext == "mjs" || ext == "cjs") return tree_sitter_javascript();
  if (ext == "ts" || ext == "tsx") return tree_sitter_typescript();
  if (ext == "py") return tree_sitter_python();
  if (ext == "go") return tree_sitter_go();
  if (ext == "cpp" || ext == "cc" || ext == "cxx" || ext == "hpp" || ext == "hh" || ext == "hxx")
    return tree_sitter_cpp();
  return nullptr;
}

// Text with white space removed, and for every byte offset of the original the number
// of kept bytes before it, so a node's stripped length is one subtraction.
struct Stripped {
  std::string text;
  // One entry longer than the text, so that an end offset equal to the text's length is a valid
  // index. Stays empty when strip is called without an index.
  std::vector<std::size_t> kept_before;
};

// Decodes whole code points, so white space of several bytes is dropped as a unit. "a b" gives the
// text "ab" and kept_before {0, 1, 1, 2}; the span 2 to 3 then has the stripped length 2 - 1 = 1.
Stripped strip(std::string_view s, bool with_index) {
  Stripped r;
  r.text.reserve(s.size());
  if (with_index) r.kept_before.assign(s.size() + 1, 0);
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t c = utf8::decode(s, pos);
    bool keep = !utf8::is_whitespace(c);
    for (std::size_t i = at; i < pos; ++i) {
      // Written before the push below, so a byte's entry does not count the byte itself.
      if (with_index) r.kept_before[i] = r.text.size();
      if (keep) r.text.push_back(s[i]);
    }
  }
  if (with_index) r.kept_before[s.size()] = r.text.size();
  return r;
}

// Borrows the stripped file and the needle, so both must outlive the walk. count and first gather
// over the whole recursion.
struct MatchWalk {
  const Stripped& file;
  std::string_view needle;
  std::size_t low, high;
  std::size_t count = 0;
  std::optional<std::pair<std::size_t, std::size_t>> first{};

  // Goes depth first, testing a node before its children, so first holds the outermost and
  // earliest match. The offsets kept are those in the original text, not in the stripped one.
  void visit(TSNode node) {
    std::size_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
    // The last index of kept_before is the file's length; a larger end would read past the vector.
    if (e > file.kept_before.size() - 1) e = file.kept_before.size() - 1;
    std::size_t ks = file.kept_before[s], ke = file.kept_before[e];
    std::size_t len = ke - ks;
    // Lengths are compared before bytes, so the text is looked at just for nodes of the right
    // size.
    if (len != 0 && len >= low && len <= high && len == needle.size() &&
        std::string_view(file.text).substr(ks, len) == needle) {
      ++count;
      if (!first) first = std::make_pair(s, e);
    }
    // A child lies inside its parent, so its stripped text cannot be longer; below the lower bound
    // nothing further down can equal the needle.
    if (len < low) return;
    uint32_t n = ts_node_child_count(node);
    for (uint32_t i = 0; i < n; ++i) visit(ts_node_child(node, i));
  }
};

// These two deleters let unique_ptr release the C handles on every early return.
struct ParserDel {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDel {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

}  // namespace

// Resumes the search after the end of each hit, so "aa" is found once in "aaa". When nothing is
// found, *first keeps the value it had.
std::size_t count_occurrences(std::string_view hay, std::string_view needle, std::size_t* first) {
  // Has to be handled apart: the loop below steps on by the needle's length, and with a length of
  // zero it would find the same position for ever.
  if (needle.empty()) {
    if (first) *first = 0;
    return utf8::count(hay) + 1;
  }
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) {
    if (n == 0 && first) *first = pos;
    ++n;
  }
  return n;
}

// Copies everything but the quotes as the source bytes that decode consumed, not by encoding the
// code point again, so the rest of the text comes through byte for byte.
std::string normalize_smart_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = utf8::decode(text, pos);
    if (c == 0x2018 || c == 0x2019 || c == 0x201B)
      out.push_back('\'');
    else if (c == 0x201C || c == 0x201D || c == 0x201F)
      out.push_back('"');
    else
      out.append(text.substr(at, pos - at));
  }
  return out;
}

// Gives a span only when exactly one node matches; an unknown extension, a parser without a result
// and several equal nodes all end in nullopt.
std::optional<std::pair<std::size_t, std::size_t>> find_structural_match(std::string_view text,
                                                                         std::string_view old_text,
                                                                         std::string_view extension) {
  const TSLanguage* lang = grammar_for(std::string(extension));
  if (!lang) return std::nullopt;
  std::unique_ptr<TSParser, ParserDel> parser(ts_parser_new());
  // tree-sitter refuses a grammar built for an incompatible language version.
  if (!ts_parser_set_language(parser.get(), lang)) return std::nullopt;
  std::unique_ptr<TSTree, TreeDel> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!tree) return std::nullopt;
  {
    // The tree is dropped at the end of this block; just its existence matters. tree-sitter builds
    // a tree even around syntax errors, so a fragment of code does not stop the search here.
    std::unique_ptr<TSTree, TreeDel> old_tree(
        ts_parser_parse_string(parser.get(), nullptr, old_text.data(), static_cast<uint32_t>(old_text.size())));
    if (!old_tree) return std::nullopt;
  }
  std::string needle = strip(old_text, false).text;
  // Old text made of white space alone strips to nothing and could match no node, so the file is
  // not stripped for it.
  if (needle.empty()) return std::nullopt;
  Stripped file = strip(text, true);
  // A needle of 10 stripped bytes gives the bounds 7 and 13, in whole-number arithmetic.
  MatchWalk w{file, needle, needle.size() * 7 / 10, needle.size() * 13 / 10};
  w.visit(ts_tree_root_node(tree.get()));
  if (w.count == 1) return w.first;
  return std::nullopt;
}

// Any hit in an earlier stage ends the search, even an ambiguous one, so a looser stage never
// overrides a stricter one. An empty old_text is settled in the exact stage, since it occurs at
// least once in any text.
EditTarget locate_edit_target(std::string_view text, std::string_view old_text, std::string_view path) {
  EditTarget t;
  std::size_t first = 0;
  t.occurrences = count_occurrences(text, old_text, &first);
  if (t.occurrences > 0) {
    t.start = first;
    t.end = first + old_text.size();
    t.stage = MatchStage::exact;
    return t;
  }
  std::string nt = normalize_smart_quotes(text), no = normalize_smart_quotes(old_text);
  t.occurrences = count_occurrences(nt, no, &first);
  if (t.occurrences > 0) {
    // Walk both texts side by side: each replaced quote is three bytes in the file.
    auto map_back = [&](std::size_t norm_off) {
      // For a file holding a curly quote, an a and a curly quote (7 bytes), the normalised text
      // has 3 bytes: offset 1 maps to 3 and offset 3 maps to 7.
      std::size_t fpos = 0, npos = 0;
      while (npos < norm_off && fpos < text.size()) {
        std::size_t at = fpos;
        char32_t c = utf8::decode(text, fpos);
        npos += is_smart(c) ? 1 : fpos - at;
      }
      return fpos;
    };
    t.start = map_back(first);
    t.end = map_back(first + no.size());
    t.stage = MatchStage::normalised;
    return t;
  }
  // The extension is sought in the last path component alone, so a dot in a folder's name is not
  // taken for one.
  std::string_view name =
      path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto span = find_structural_match(text, old_text, name.substr(dot + 1))) {
      t.occurrences = 1;
      t.start = span->first;
      t.end = span->second;
      t.stage = MatchStage::structural;
      return t;
    }
  }
  t.occurrences = 0;
  return t;
}

}  // namespace varnel::tools
