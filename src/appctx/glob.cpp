/*
 * Compiles a glob into a flat token list and matches strings against it by walking the tokens and
 * consuming the subject from the front. compile does the syntax checks, so match_from can assume
 * well-formed tokens; it recurses only to try the possible lengths of a `*`.
 */
#include "appctx/glob.hpp"

namespace varnel::appctx {

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  GlobPattern g;
  g.text_ = std::string(text);
  auto literal = [&](char c) {
    // Adjacent literal characters share one token, so `ab*` becomes two tokens and `ab` is
    // compared in one step.
    if (g.tokens_.empty() || g.tokens_.back().op != Op::Literal) g.tokens_.push_back({Op::Literal, {}});
    g.tokens_.back().chars += c;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return fail("invalid glob pattern `" + g.text_ + "`: dangling escape");
      literal(text[++i]);
    } else if (c == '?') {
      g.tokens_.push_back({Op::AnyOne, {}});
    } else if (c == '*') {
      // A repeated `*` matches nothing more, but would add another level of backtracking.
      if (g.tokens_.empty() || g.tokens_.back().op != Op::AnyRun) g.tokens_.push_back({Op::AnyRun, {}});
    } else if (c == '[') {
      Token t{Op::Class, {}};
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool closed = false;
      // A `]` in first place is a member, so `[]a]` holds `]` and `a`.
      for (bool first = true; j < text.size(); ++j, first = false) {
        if (text[j] == ']' && !first) {
          closed = true;
          break;
        }
        char lo = text[j], hi = lo;
        // A `-` just before the closing bracket is literal: `[a-]` holds `a` and `-`.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          hi = text[j + 2];
          j += 2;
        }
        if (hi < lo) return fail("invalid glob pattern `" + g.text_ + "`: invalid range");
        // Single characters are stored as a pair too, so `[a-cx]` becomes "acxx" and the matcher
        // can step by two.
        t.chars += lo;
        t.chars += hi;
      }
      if (!closed) return fail("invalid glob pattern `" + g.text_ + "`: unclosed character class");
      g.tokens_.push_back(std::move(t));
      i = j;
    } else {
      literal(c);
    }
  }
  return g;
}

bool GlobPattern::match_from(std::size_t ti, std::string_view s) const {
  for (; ti < tokens_.size(); ++ti) {
    const Token& t = tokens_[ti];
    switch (t.op) {
      case Op::Literal:
        if (!s.starts_with(t.chars)) return false;
        s.remove_prefix(t.chars.size());
        break;
      case Op::AnyOne:
        if (s.empty()) return false;
        s.remove_prefix(1);
        break;
      case Op::Class: {
        if (s.empty()) return false;
        bool in = false;
        for (std::size_t k = 0; k + 1 < t.chars.size(); k += 2)
          if (s[0] >= t.chars[k] && s[0] <= t.chars[k + 1]) in = true;
        if (in == t.negated) return false;
        s.remove_prefix(1);
        break;
      }
      case Op::AnyRun:
        if (ti + 1 == tokens_.size()) return true;
        // k reaches s.size() so that the rest may also match against an empty tail.
        for (std::size_t k = 0; k <= s.size(); ++k)
          if (match_from(ti + 1, s.substr(k))) return true;
        return false;
    }
  }
  return s.empty();
}

bool GlobPattern::matches(std::string_view s) const { return match_from(0, s); }

}  // namespace varnel::appctx
