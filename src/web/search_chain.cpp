/*
 * Runs a query through four search providers in a fixed order and returns the first success,
 * headed by that provider's label. SearchRateLimits carries state from one search to the next: a
 * failure that speaks of rate limiting rests its provider for kRest, and the chain passes over it
 * meanwhile. One instance is shared by the whole process.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "web/search.hpp"

namespace varnel::web {

namespace {

bool tavily_key_present() {
  const char* v = std::getenv("TAVILY_API_KEY");
  return v && utf8::valid(v);
}

}  // namespace

SearchRateLimits::SearchRateLimits(Clock clock) : clock_(std::move(clock)) {}

void SearchRateLimits::note(const std::string& provider, const std::string& failure) {
  auto lower = ascii_lower(failure);
  // Failures are told apart by their text alone, so "Tavily API error 429 ..." rests the provider,
  // while a time-out leaves it available.
  if (lower.find("429") == std::string::npos && lower.find("rate limit") == std::string::npos) return;
  auto now = clock_();
  std::lock_guard lock(mu_);
  rested_[provider] = now;
}

bool SearchRateLimits::available(const std::string& provider) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  std::erase_if(rested_, [&](const auto& e) {
    // Another thread may have noted a time later than this now; the age then counts as zero and
    // the entry stays.
    auto age =
        now > e.second ? std::chrono::duration_cast<std::chrono::seconds>(now - e.second) : std::chrono::seconds(0);
    return age >= kRest;
  });
  return !rested_.contains(provider);
}

SearchRateLimits& search_rate_limits() {
  static SearchRateLimits limits;
  return limits;
}

void note_search_rate_limit(const std::string& provider, const std::string& failure) {
  search_rate_limits().note(provider, failure);
}

bool search_provider_available(const std::string& provider) { return search_rate_limits().available(provider); }

Result<std::string> web_search_with_fallback(const std::string& query, const std::optional<std::string>& provider,
                                             bool deep, const WebSettings& settings, SearchRateLimits& limits) {
  WebClient client(settings.search_timeout, settings.search_redirects, settings.max_body_bytes);
  using Run = std::function<Result<std::string>()>;
  struct Provider {
    const char* name;
    const char* label;
    Run run;
  };
  const Provider providers[] = {
      {"tavily", "Tavily", [&] { return search_tavily(query, client, deep, settings); }},
      {"searxng", "SearXNG", [&] { return search_searxng(query, client, settings); }},
      {"duckduckgo", "DuckDuckGo", [&] { return search_duckduckgo_lite(query, client, settings); }},
      {"google", "Google", [&] { return search_google(query, client, settings); }},
  };
  if (provider) {
    // A provider asked for by name runs alone: its rest is not checked, its failure is not noted
    // and no label is added. An unknown name falls through to the whole chain.
    for (const auto& p : providers)
      if (*provider == p.name) return p.run();
  }
  std::vector<std::string> attempts;
  for (const auto& p : providers) {
    // Providers skipped here or by the rest check leave no entry in the attempts.
    if (std::string_view(p.name) == "tavily" && !tavily_key_present()) continue;
    if (!limits.available(p.name)) continue;
    auto outcome = p.run();
    if (outcome) return fmt::format("[{}] {}", p.label, *outcome);
    limits.note(p.name, outcome.error());
    attempts.push_back(fmt::format("{}={}", p.name, outcome.error()));
  }
  return fail(fmt::format(
      "SEARCH_UNAVAILABLE: no provider produced results for '{}'. Attempts: {}. Do not retry the same query; use "
      "browse_url/read_url with a known URL, change the query materially, or ask the user for a source/API key.",
      query, fmt::join(attempts, " | ")));
}

}  // namespace varnel::web
