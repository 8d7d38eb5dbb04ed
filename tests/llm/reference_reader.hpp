// The reply reader as it was before the single-pass chunk reader: every payload through
// the full JSON parser and tool calls merged as JSON values. Kept as the reference the
// differential test holds the fast reader to.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "llm/tool_calls.hpp"

namespace varnel::testing {

// Rebuilds one complete reply from the bytes of a streamed one, in the plain way a faster reader
// can be compared with. feed cuts the bytes into lines, handle_line gathers text, tool calls,
// finish reason and counts from each data line, and finish assembles them. The bytes may be split
// anywhere, since an unfinished line waits in buf_ for the next feed.
class ReferenceReplyParser {
 public:
  using OnToken = std::function<void(std::string_view)>;
  explicit ReferenceReplyParser(OnToken on_token) : on_token_(std::move(on_token)) {}

  void feed(std::string_view bytes) {
    buf_.append(bytes);
    std::size_t start = 0;
    while (start < buf_.size()) {
      const void* nl = std::memchr(buf_.data() + start, '\n', buf_.size() - start);
      if (!nl) break;
      std::size_t end = static_cast<const char*>(nl) - buf_.data();
      handle_line(std::string_view(buf_).substr(start, end - start));
      start = end + 1;
    }
    // Erased only after the loop, because the lines handed out are views into buf_.
    buf_.erase(0, start);
  }

  json finish() {
    json calls = llm::finish_tool_calls(std::move(tool_calls_));
    // Only the moved-from calls are reset; text and counts stay, so one parser serves one reply.
    tool_calls_ = json::array();
    json message = {{"role", "assistant"}, {"content", text_}};
    if (!calls.empty()) message["tool_calls"] = std::move(calls);
    const auto pieces = static_cast<std::int64_t>(pieces_);
    // Missing counts fall back to the number of text pieces: with a prompt of 10, 7 pieces and
    // nothing else reported, completion is 7 and total 17. The limit is tested by subtraction, as
    // the sum itself could overflow.
    json usage = {{"prompt_tokens", prompt_},
                  {"completion_tokens", completion_ >= 1 ? completion_ : pieces},
                  {"total_tokens", total_ >= 1                    ? total_
                                   : prompt_ > INT64_MAX - pieces ? INT64_MAX
                                                                  : prompt_ + pieces}};
    return {{"choices", json::array({{{"message", std::move(message)}, {"finish_reason", finish_reason_}}})},
            {"usage", std::move(usage)}};
  }

  std::uint32_t pieces() const { return pieces_; }

 private:
  // A missing, fractional, negative or too large count leaves the slot alone, so an earlier good
  // value survives. A later good one replaces it and is not added.
  static void take_count(const json& usage, const char* key, std::int64_t& slot) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_integer()) return;
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) slot = static_cast<std::int64_t>(u);
    } else if (auto v = it->get<std::int64_t>(); v >= 0) {
      slot = v;
    }
  }

  void handle_line(std::string_view raw) {
    std::string decoded;
    std::string_view line = raw;
    // Repair works on whole lines, so a character split between two feeds has been joined by now.
    if (!utf8::valid(raw)) {
      decoded = utf8::lossy(raw);
      line = decoded;
    }
    line = utf8::trim(line);
    if (!line.starts_with("data:")) return;
    std::string_view payload = utf8::trim(line.substr(5));
    if (payload == "[DONE]") return;
    json chunk = json::parse(payload, nullptr, /*allow_exceptions=*/false);
    // A payload that is not a JSON object is skipped and the stream goes on.
    if (chunk.is_discarded() || !chunk.is_object()) return;
    const json* choice = nullptr;
    if (auto ch = chunk.find("choices"); ch != chunk.end() && ch->is_array() && !ch->empty()) choice = &(*ch)[0];
    if (choice && choice->is_object()) {
      if (auto fr = choice->find("finish_reason");
          fr != choice->end() && fr->is_string() && !fr->get_ref<const std::string&>().empty())
        finish_reason_ = fr->get<std::string>();
    }
    // Read before the return below, so a chunk with usage but no choices still counts.
    if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
      take_count(*u, "prompt_tokens", prompt_);
      take_count(*u, "completion_tokens", completion_);
      take_count(*u, "total_tokens", total_);
    }
    if (!choice || !choice->is_object()) return;
    auto d = choice->find("delta");
    if (d == choice->end() || !d->is_object()) return;
    if (auto c = d->find("content"); c != d->end() && c->is_string()) {
      const auto& piece = c->get_ref<const std::string&>();
      text_ += piece;
      // An empty string counts as a piece too.
      ++pieces_;
      on_token_(piece);
    }
    if (auto tc = d->find("tool_calls"); tc != d->end() && tc->is_array())
      for (const auto& delta : *tc) llm::merge_tool_call_delta(tool_calls_, delta);
  }

  OnToken on_token_;
  std::string text_;
  json tool_calls_ = json::array();
  std::string finish_reason_;
  std::int64_t prompt_ = 0, completion_ = 0, total_ = 0;
  std::uint32_t pieces_ = 0;
  std::string buf_;
};

}  // namespace varnel::testing
