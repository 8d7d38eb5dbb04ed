// Where the web tools send their requests and how long each may take. Every base
// address is a setting so a deployment (or a test) can point a provider elsewhere;
// the defaults are the public services.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace varnel::web {

struct WebSettings {
  std::string tavily_base = "https://api.tavily.com";
  std::vector<std::string> searxng_instances = {"https://searx.be", "https://search.sapti.me",
                                                "https://searx.tiekoetter.com", "https://search.bus-hit.me"};
  std::string duckduckgo_lite_base = "https://lite.duckduckgo.com";
  std::string duckduckgo_web_base = "https://duckduckgo.com";
  std::string google_base = "https://www.google.com";
  // Raw result links containing either text are the engine's own pages, not results.
  std::string google_own_domain = "google.com";
  std::string video_results_path = "youtube.com/results";
  std::string reader_proxy_base = "https://r.jina.ai/";

  std::chrono::milliseconds search_timeout{20000};
  long search_redirects = 5;
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds image_timeout{15000};
  std::chrono::milliseconds download_timeout{120000};
  std::chrono::milliseconds api_timeout{10000};
  // Custom HTTP tools have no limit of their own: the tool executor's outer limit.
  std::chrono::milliseconds custom_tool_timeout{300000};
  long page_redirects = 10;
  std::size_t max_body_bytes = 32u * 1024 * 1024;
  // download_file streams to disk; a longer body fails the call and leaves nothing.
  std::uint64_t download_max_bytes = std::uint64_t{2} << 30;
};

// The built-in public SearXNG instances, in the order they are tried.
const std::vector<std::string>& default_searxng_instances();

}  // namespace varnel::web
