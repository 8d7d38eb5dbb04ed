// Regular expressions of the page passes: PCRE2 with UTF and Unicode properties, so `\s`
// is any Unicode white space and `(?i)` folds Unicode letters. A subject that is not
// valid UTF-8 is still searched (its bad bytes never match a letter). A pattern is
// compiled once by its owner and shared read-only between threads.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::publish {

struct Match {
  std::size_t begin = 0, end = 0;
  // One per capture group; none when the group took no part in the match.
  std::vector<std::optional<std::string_view>> groups;
};

class Pattern {
 public:
  // Throws std::logic_error for a pattern that does not compile (a fault of this code).
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every match, left to right, without overlap.
  std::vector<Match> all(std::string_view subject) const;
  // Each match replaced by what `fn` makes of it; the text between copied unchanged.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const;
  // The same over `text` itself, left as it is (no copy made) when nothing matches.
  void replace_in(std::string& text, const std::function<std::string(const Match&)>& fn) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::publish
