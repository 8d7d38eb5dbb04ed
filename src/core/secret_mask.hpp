// The masking of stored credentials in what is recorded or saved: step rows, run
// records, journals, spilled tool outputs. Pure; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// Each secret value of 4 bytes or more, in turn, replaced at every non-overlapping
// occurrence (left to right) by four bullets.
inline std::string redact_secret_values(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view mask = "\u2022\u2022\u2022\u2022";
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    for (std::size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + mask.size()))
      text.replace(p, s.size(), mask);
  }
  return text;
}

}  // namespace varnel
