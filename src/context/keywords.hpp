// Shared helpers of the keyword tests of this folder: ASCII-only lower-casing and
// plain substring search over a word list.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace varnel::context::detail {

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

inline bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (has(text, w)) return true;
  return false;
}

// The review words shared by the deliverable kind and the work-request tests.
inline bool has_review_word(std::string_view lowered) {
  return has_any(lowered, {"看看", "怎么样", "评审", "review", "audit", "哪些问题", "有什么 problem", "部署", "可行性",
                           "评估", "检查", "issues", "problems", "rich enough", "内容丰富", "实时"});
}

}  // namespace varnel::context::detail
