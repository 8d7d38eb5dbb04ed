/*
 * Asks a model for a one-page HTML advert and, separately, saves HTML into a fresh temporary
 * folder. compose_page_html settles which key to use and hands over to compose_page_with, which
 * builds the prompt, sends it with or without images, and takes the text out of the reply.
 * normalize_page_html then turns whatever came back into a document. write_temp_html does not
 * depend on that path and accepts HTML from its caller.
 */
#include "publish/compose.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/html_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"
#include "protocol/chat_message.hpp"
#include "publish/files.hpp"

namespace varnel::publish {

namespace fs = std::filesystem;

// Sent as the system message of both the vision and the text request. A reply can still break
// these rules, which is why normalize_page_html strips fences and leading chatter. The extern
// declaration in the header gives this constant external linkage.
const std::string_view PAGE_SYSTEM_PROMPT =
    "You design a single self-contained advertising landing page for Mossel (pellory). The page is the work: it "
    "should look like a beautiful dark ad that either sells the attached assets or invites custom commissions. Output "
    "ONLY an HTML document starting with <!DOCTYPE html>. No markdown, no code fences, no commentary. Rules: one "
    "file, inline CSS, no external scripts, no tracking. Embed provided media URLs in img/video/a tags. Include a "
    "clear headline, short copy, the media, and CTAs: take/buy this work, and optionally hire me for custom work. Do "
    "not mention Halvick, briefs, or other people's confidential commissions.";

namespace {

constexpr std::string_view kShellHead =
    "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\"/><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"/><title>Mossel</title></head><body>";
constexpr std::string_view kShellTail = "</body></html>";

// Inserts the body as it stands, so a caller with plain text must escape it first.
std::string shell(std::string_view body) {
  return std::string(kShellHead) + std::string(body) + std::string(kShellTail);
}

}  // namespace

// Blank sections are left out together with their headings. A caption "Hi" and one URL u give the
// caption block, an empty line, then the media heading and "- u".
std::string page_prompt(std::string_view caption, std::string_view extra, const std::vector<std::string>& media_urls) {
  std::string out;
  if (auto c = utf8::trim(caption); !c.empty()) out += fmt::format("Caption / copy:\n{}\n\n", c);
  if (auto e = utf8::trim(extra); !e.empty()) out += fmt::format("Extra direction:\n{}\n\n", e);
  if (!media_urls.empty()) {
    out += "Media URLs to embed:\n";
    for (const auto& u : media_urls) out += "- " + u + "\n";
  }
  // Reached only when caption, extra and media are all empty, so the model does not receive an
  // empty prompt.
  if (out.empty()) out = "Create a striking empty-state ad inviting custom design/dev work.";
  return out;
}

// Looks for the extension anywhere in the URL, because a query may follow it: "a.PNG?w=2" counts
// as an image.
bool is_image_url(std::string_view url) {
  return contains_any(ascii_lower(url), {".png", ".jpg", ".jpeg", ".webp", ".gif"});
}

// Parts without a string "text" are passed over and the rest keep their order, so text "a", an
// image part and text "b" give a, b.
std::vector<std::string> reply_text_parts(const json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const json& p : parts)
    if (p.is_object())
      if (auto it = p.find("text"); it != p.end() && it->is_string()) out.push_back(it->get<std::string>());
  return out;
}

// Reads the first choice only. A missing or wrongly typed step on the way to the message gives an
// empty string, not an error.
std::string page_reply_content(const json& reply) {
  if (!reply.is_object()) return {};
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return {};
  const json& first = (*choices)[0];
  if (!first.is_object()) return {};
  auto message = first.find("message");
  if (message == first.end()) return {};
  return page_message_content(*message);
}

std::string page_message_content(const json& message) {
  if (!message.is_object()) return {};
  auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  // Joined with no separator, since a part may end in the middle of a tag or word.
  if (content->is_array()) return join_texts(reply_text_parts(*content), "");
  return {};
}

std::string normalize_page_html(std::string_view reply) {
  std::string text(utf8::trim(reply));
  if (text.starts_with("```")) {
    // Seven is the length of the fence plus "html"; a fence with another language tag loses only
    // its three backticks.
    if (text.starts_with("```html") || text.starts_with("```HTML"))
      text.erase(0, 7);
    else
      text.erase(0, 3);
    // Runs after the opening fence is gone, so the last fence found is not the opening one.
    // Anything the model wrote after it goes too.
    if (auto last = text.rfind("```"); last != std::string::npos) text.resize(last);
    text = std::string(utf8::trim(text));
  }
  const std::string lower = ascii_lower(text);
  // Positions found in the lowered copy are used on the original, which needs both to have the
  // same length. The doctype is sought before the html tag; the other way round it would be cut
  // off.
  if (auto at = lower.find("<!doctype"); at != std::string::npos)
    return std::string(utf8::trim(std::string_view(text).substr(at)));
  if (auto at = lower.find("<html"); at != std::string::npos)
    return std::string(utf8::trim(std::string_view(text).substr(at)));
  // Text with both brackets is taken for a fragment and wrapped unescaped. "5 < 6" has no closing
  // bracket, so it is escaped and put in a paragraph.
  if (text.find('<') != std::string::npos && text.find('>') != std::string::npos) return shell(text);
  return shell("<p>" + html_escape(text) + "</p>");
}

protocol::Conversation vision_messages(std::string_view prompt, const std::vector<std::string>& image_urls) {
  std::vector<protocol::ContentPart> parts{{protocol::ContentPart::Kind::Text, std::string(prompt)}};
  // Images past the limit are dropped as parts only. With eight images, six are attached, while
  // the prompt from compose_page_with still lists all eight URLs.
  for (std::size_t i = 0; i < image_urls.size() && i < kMaxImageParts; ++i)
    parts.push_back({protocol::ContentPart::Kind::ImageUrl, image_urls[i]});
  return protocol::Conversation({protocol::ChatMessage::system(std::string(PAGE_SYSTEM_PROMPT)),
                                 protocol::ChatMessage::user_parts(std::move(parts))});
}

Result<std::string> compose_page_html(const llm::LlmClient& client, std::string_view caption, std::string_view extra,
                                      const std::vector<std::string>& media_urls) {
  static const llm::LlmSettings defaults;
  const llm::LlmSettings& settings = client.settings ? *client.settings : defaults;
  // Stays empty when no chat key can be selected; the request is still attempted and its error is
  // what the caller sees.
  std::optional<std::int64_t> first_key;
  if (auto key = llm::select_chat_keys(client.keys, std::nullopt, settings)) first_key = key->key_id;
  bool vision = llm::key_capability(client.keys, first_key);
  // The pool's first key is always a plain chat key, so with images to show the model a
  // vision key is named instead; without one the text request stays.
  if (!vision &&
      std::any_of(media_urls.begin(), media_urls.end(), [](const std::string& u) { return is_image_url(u); }))
    if (auto seeing = llm::first_vision_key(client.keys)) {
      first_key = seeing;
      vision = true;
    }
  return compose_page_with(client, caption, extra, media_urls, first_key, vision);
}

Result<std::string> compose_page_with(const llm::LlmClient& client, std::string_view caption, std::string_view extra,
                                      const std::vector<std::string>& media_urls, std::optional<std::int64_t> first_key,
                                      bool vision) {
  const std::string prompt = page_prompt(caption, extra, media_urls);
  std::vector<std::string> images;
  for (const auto& u : media_urls)
    if (is_image_url(u)) images.push_back(u);
  std::string text;
  // Both conditions are needed: a vision key with no image in the media takes the text route,
  // where first_key is not used.
  if (vision && !images.empty()) {
    auto messages = vision_messages(prompt, images);
    auto reply = llm::ask_model(client, messages, nullptr, llm::WholeReply{}, {.preferred = first_key});
    if (!reply) return fail(reply.error().message);
    // A reply without a message becomes empty text and ends in the kEmptyPage failure below.
    text = reply->message ? page_message_content(reply->message->to_json()) : std::string();
  } else {
    auto single = protocol::Conversation::prompt(std::string(PAGE_SYSTEM_PROMPT), prompt);
    auto reply = llm::ask_model(client, single, nullptr, llm::WholeReply{}, {.limit_secs = 90});
    if (!reply) return fail(reply.error().message);
    text = llm::reply_text(*reply);
  }
  // Must come before normalizing, which would wrap empty text in a shell and make it look like a
  // finished page.
  if (utf8::trim(text).empty()) return fail(std::string(kEmptyPage));
  return normalize_page_html(text);
}

Result<std::string> write_temp_html(std::string_view html) {
  if (utf8::trim(html).empty()) return fail("html is required");
  auto root = platform::private_temp_root();
  if (!root) return fail("temp dir: " + root.error());
  const fs::path parent = *root / "varnel-mossel";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("temp dir: " + platform::os_error(ec));
  // Clamped at zero so that a clock set before 1970 does not put a minus sign into the folder
  // name.
  const std::int64_t ms = std::max<std::int64_t>(clock::unix_ms(), 0);
  // A folder is made only when missing, so a call in the same millisecond takes the next
  // counter and never writes into another call's folder.
  fs::path dir;
  // Tries mossel-1700, then mossel-1700-1, mossel-1700-2 and so on. Only "already exists" leads to
  // another try; a different error ends the call, so the loop cannot spin on a full or read-only
  // disk.
  for (int n = 0;; ++n) {
    dir = parent / (n == 0 ? fmt::format("mossel-{}", ms) : fmt::format("mossel-{}-{}", ms, n));
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return fail("temp dir: " + platform::os_error(errno));
  }
  const fs::path file = dir / "index.html";
  if (auto w = write_bytes(file, html); !w) return fail("write html: " + w.error());
  return path_text(file);
}

}  // namespace varnel::publish
