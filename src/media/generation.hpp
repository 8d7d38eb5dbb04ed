// The generation tools: `run_generation_tool` reads the user's key row for a capability
// ("image", "video") on a connection of its own, asks that provider for one image or
// video and saves it at the output path. Ends with one success or failure text. The
// bearer key goes only to the provider endpoint's own origin. Any thread; calls share
// nothing.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace varnel::media {

struct GenerationTimeouts {
  std::chrono::milliseconds request{120000};      // each request, body included
  std::chrono::milliseconds poll_interval{5000};  // before each poll of a video job
  unsigned max_polls = 240;
};

struct GenerationDeps {
  std::string default_base;       // for a key row without a base URL (an origin)
  std::filesystem::path db_path;  // chats.db; empty: the one in the per-user data folder
  GenerationTimeouts timeouts;
  // Waits between polls; false when the call was cancelled meanwhile. Empty: a wait on
  // the call's token.
  std::function<bool(std::chrono::milliseconds)> wait;
};

struct GenerationRequest {
  std::optional<std::string> workspace;
  std::string capability;
  std::string prompt;
  std::string negative_prompt;
  std::string output_path;
};

Result<std::string> run_generation_tool(const GenerationRequest& req, const GenerationDeps& deps);

// The request URL of an API path ("/v1/…") under a key's base URL, the version segment once.
std::string join_base_url(std::string_view base, std::string_view path, std::string_view default_base);
// Writes generated image bytes, renaming to the kind the content is: (path, note). A
// renamed path is confined to the workspace as the requested one was; neither is written
// through a link.
Result<std::pair<std::string, std::optional<std::string>>> save_generated_image(
    const std::string& output, std::string_view bytes, const std::optional<std::string>& workspace);

}  // namespace varnel::media
