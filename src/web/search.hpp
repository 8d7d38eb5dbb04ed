// The web search providers and the chain that tries them in turn, with a process-wide
// memory that rests a rate-limited provider for two minutes.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "web/settings.hpp"
#include "web/web_client.hpp"

namespace varnel::web {

// Each completes with its listing, or with one failure text.
Result<std::string> search_tavily(const std::string& query, WebClient& client, bool deep, const WebSettings& s);
Result<std::string> search_searxng(const std::string& query, WebClient& client, const WebSettings& s);
Result<std::string> search_duckduckgo_lite(const std::string& query, WebClient& client, const WebSettings& s);
Result<std::string> search_google(const std::string& query, WebClient& client, const WebSettings& s);

// SearXNG base URLs of this call: SEARXNG_URL alone when set, else the configured list.
std::vector<std::string> searxng_instances(const WebSettings& s);

class SearchRateLimits {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kRest{120};
  explicit SearchRateLimits(Clock clock = [] { return std::chrono::steady_clock::now(); });
  // Rests the provider when the text speaks of a rate limit ("429", "rate limit", any case).
  void note(const std::string& provider, const std::string& failure);
  // False while the provider rests; prunes every entry whose rest is over.
  bool available(const std::string& provider);

 private:
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> rested_;
};

// The memory every caller of the chain shares.
SearchRateLimits& search_rate_limits();
void note_search_rate_limit(const std::string& provider, const std::string& failure);
bool search_provider_available(const std::string& provider);

// One named provider ("tavily", "searxng", "duckduckgo", "google", byte for byte) runs
// alone and unlabelled; anything else runs the auto chain.
Result<std::string> web_search_with_fallback(const std::string& query, const std::optional<std::string>& provider,
                                             bool deep, const WebSettings& settings = {},
                                             SearchRateLimits& limits = search_rate_limits());

}  // namespace varnel::web
