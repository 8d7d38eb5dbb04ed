#include "context/token_budget.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/utf8.hpp"

namespace varnel::context {
namespace {

struct Row {
  std::initializer_list<std::string_view> needles;
  std::uint64_t value;
};

std::uint64_t lookup(std::string_view model, std::initializer_list<Row> rows, std::uint64_t otherwise) {
  const std::string m = utf8::to_lower(model);
  for (const auto& r : rows)
    for (auto n : r.needles)
      if (m.find(n) != std::string::npos) return r.value;
  return otherwise;
}

bool is_word(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::uint64_t text_tokens(const json& v) { return v.is_string() ? estimate_tokens(v.get_ref<const std::string&>()) : 0; }

std::uint64_t message_tokens(const json& m) {
  if (!m.is_object()) return 4;
  std::uint64_t n = 4;
  if (auto c = m.find("content"); c != m.end()) {
    if (c->is_string()) {
      n += text_tokens(*c);
    } else if (c->is_array()) {
      for (const auto& part : *c)
        if (part.is_object())
          if (auto t = part.find("text"); t != part.end()) n += text_tokens(*t);
    }
  }
  if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      n += 10;
      if (!call.is_object()) continue;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      if (auto a = fn->find("arguments"); a != fn->end()) n += text_tokens(*a);
    }
  }
  return n;
}

std::span<const json> as_span(const json& messages) {
  if (!messages.is_array() || messages.empty()) return {};
  const auto& arr = messages.get_ref<const json::array_t&>();
  return {arr.data(), arr.size()};
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t total = 0, run = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::decode(text, pos);
    if (is_word(c)) {
      ++run;
      continue;
    }
    total += (run + 3) / 4;
    run = 0;
    if (c >= 0x2E81 && c <= 0xFFFE)
      total += 1;
    else if (!utf8::is_whitespace(c))
      total += 1;
  }
  total += (run + 3) / 4;
  return std::max<std::uint64_t>(total, 1);
}

std::uint64_t estimate_message_tokens(std::span<const json> messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) n += message_tokens(m);
  return n;
}
std::uint64_t estimate_message_tokens(const json& messages) { return estimate_message_tokens(as_span(messages)); }

std::uint64_t model_output_reserve(std::string_view model) {
  return lookup(model, {{{"gpt-4o", "o3", "o4"}, 65536}, {{"claude", "gemini-2"}, 32768}, {{"deepseek"}, 32768}},
                16384);
}

std::uint64_t model_token_window(std::string_view model) {
  return lookup(model,
                {{{"gpt-4o", "o3", "o4"}, 128000},
                 {{"claude-4", "claude-3.5"}, 200000},
                 {{"gemini-2", "gemini-1.5-pro"}, 1000000},
                 {{"deepseek"}, 64000}},
                32000);
}

std::uint32_t model_context_window(std::string_view model) {
  return static_cast<std::uint32_t>(lookup(model,
                                           {{{"gpt-4o", "gpt-4-turbo", "o3", "o4"}, 512000},
                                            {{"gpt-4"}, 32768},
                                            {{"gpt-3.5"}, 65536},
                                            {{"claude-4", "claude-3.5"}, 800000},
                                            {{"claude-3-opus"}, 800000},
                                            {{"claude"}, 400000},
                                            {{"gemini-2", "gemini-1.5-pro"}, 4000000},
                                            {{"gemini"}, 512000},
                                            {{"deepseek"}, 256000},
                                            {{"qwen"}, 128000},
                                            {{"llama"}, 32768},
                                            {{"mistral"}, 32768}},
                                           128000));
}

bool needs_compaction(std::string_view model, std::span<const json> messages) {
  const std::uint64_t window = model_token_window(model);
  const std::uint64_t reserve = model_output_reserve(model);
  const std::uint64_t threshold = (window - reserve / 4) * 80 / 100;
  return estimate_message_tokens(messages) > threshold;
}
bool needs_compaction(std::string_view model, const json& messages) { return needs_compaction(model, as_span(messages)); }

std::uint64_t total_message_chars(std::span<const json> messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) n += m.dump().size();  // json keeps its keys sorted
  return n;
}
std::uint64_t total_message_chars(const json& messages) { return total_message_chars(as_span(messages)); }

bool char_budget_exceeded(std::string_view model, std::uint64_t chars) {
  const std::uint64_t window = model_context_window(model);
  const std::uint64_t reserve = model_output_reserve(model);
  const std::uint64_t room = window > reserve ? window - reserve : 0;
  return chars > room * 80 / 100;
}

std::uint32_t context_usage_percent(std::uint64_t chars, std::uint32_t window) {
  if (window == 0) return chars == 0 ? 0 : 100;
  double p = static_cast<double>(chars) / static_cast<double>(window) * 100.0;
  p = std::clamp(p, 0.0, 100.0);
  return static_cast<std::uint32_t>(p);
}

}  // namespace varnel::context
