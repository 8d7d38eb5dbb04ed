// GlobPattern: a pattern compiled once (`*` any run, `?` one character, `[...]` a class,
// `\` escapes) and matched against whole labels or URLs, exactly and with case.
// Immutable after compiling; safe to share between threads.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varnel::appctx {

class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view text);
  bool matches(std::string_view s) const;
  const std::string& text() const { return text_; }

 private:
  enum class Op { Literal, AnyOne, AnyRun, Class };
  struct Token {
    Op op;
    std::string chars;  // literal text, or the class's members as ranges "a-z" expanded to pairs
    bool negated = false;
  };
  bool match_from(std::size_t ti, std::string_view s) const;
  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace varnel::appctx
