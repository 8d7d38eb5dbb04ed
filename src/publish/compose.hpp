// Landing pages composed by the model for a post, and temporary page folders to preview
// or post them from. Each call is independent; the model call is the only wait.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/conversation.hpp"

namespace varnel::llm {
struct LlmClient;
}

namespace varnel::publish {

extern const std::string_view PAGE_SYSTEM_PROMPT;
inline constexpr std::string_view kEmptyPage = "LLM returned an empty page. Try another prompt.";
inline constexpr std::size_t kMaxImageParts = 6;

std::string page_prompt(std::string_view caption, std::string_view extra, const std::vector<std::string>& media_urls);
bool is_image_url(std::string_view url);
std::vector<std::string> reply_text_parts(const json& parts);
std::string page_reply_content(const json& reply);
// The same of the reply's message.
std::string page_message_content(const json& message);
std::string normalize_page_html(std::string_view reply);
// The chat messages of a vision request: the prompt, then at most six image parts.
protocol::Conversation vision_messages(std::string_view prompt, const std::vector<std::string>& image_urls);

// The request once the key is chosen: with a vision-capable key and an image among the
// media, the images go to that key as parts; otherwise the prompt goes alone.
Result<std::string> compose_page_with(const llm::LlmClient& client, std::string_view caption, std::string_view extra,
                                      const std::vector<std::string>& media_urls, std::optional<std::int64_t> key,
                                      bool vision);
Result<std::string> compose_page_html(const llm::LlmClient& client, std::string_view caption, std::string_view extra,
                                      const std::vector<std::string>& media_urls);

// ".../varnel-mossel/mossel-{ms}[-{n}]/index.html" under the private temporary folder.
Result<std::string> write_temp_html(std::string_view html);

}  // namespace varnel::publish
