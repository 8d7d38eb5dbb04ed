/*
 * Tests a set of server addresses side by side and reports one paragraph for each, in target
 * order. check_network_routing_tool takes its targets from the caller or the workspace's .env,
 * parses them, and starts one background task per valid target, which opens a TCP connection and
 * then sends an HTTP request. A task leaves its text in a Slot shared with the caller. The caller
 * then waits on the slots in order against a single deadline, so time spent on one slot is gone
 * for the next.
 */
#include "web/network_probe.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/http/curl_library.hpp"
#include "platform/runtime.hpp"
#include "web/database_url.hpp"
#include "web/env_status.hpp"
#include "web/web_client.hpp"
#include "web/web_text.hpp"

namespace varnel::web {

namespace {

bool address_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '_' || c == '-';
}

// Every "https?://[a-zA-Z0-9.:_-]+" of the line, left to right.
void addresses_in(std::string_view line, std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto at = line.find("http", pos);
    if (at == std::string_view::npos) return;
    std::size_t p = at + 4;
    if (p < line.size() && line[p] == 's') ++p;
    if (line.substr(p, 3) != "://") {
      pos = at + 1;
      continue;
    }
    std::size_t end = p + 3;
    while (end < line.size() && address_char(line[end])) ++end;
    if (end == p + 3) {
      pos = at + 1;
      continue;
    }
    std::string m(line.substr(at, end - at));
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    pos = end;
  }
}

std::vector<std::string> targets_of(const std::optional<std::string>& host, const std::optional<std::string>& ws) {
  if (host) return {*host};
  std::vector<std::string> out;
  if (ws) {
    if (auto text = read_text(std::filesystem::path(*ws) / ".env")) {
      std::istringstream lines(*text);
      std::string line;
      while (std::getline(lines, line)) {
        auto t = utf8::trim(line);
        // "URL=" also matches longer keys such as DATABASE_URL=; "URL_SYNC=" needs its own test
        // because "URL=" doesn't occur in it.
        if (t.find("URL=") != std::string_view::npos || t.find("URL_SYNC=") != std::string_view::npos ||
            t.find("ORIGINS=") != std::string_view::npos)
          addresses_in(t, out);
      }
    }
  }
  if (out.empty()) out = {"http://localhost:8000", "http://localhost:3000"};
  return out;
}

struct Parsed {
  std::string host;
  int port = 80;
};

// On failure error is set and the result is nullopt. The handle and the strings curl hands out
// belong to this function, so a new return path has to release them too.
std::optional<Parsed> parse(const std::string& url, std::string& error) {
  const auto* lib = platform::curl_library();
  if (!lib) {
    error = platform::curl_load_error();
    return std::nullopt;
  }
  CURLU* u = lib->url();
  auto rc = lib->url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    error = lib->url_strerror(rc);
    lib->url_cleanup(u);
    return std::nullopt;
  }
  Parsed p;
  char* part = nullptr;
  if (lib->url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part) p.host = part;
  lib->free(part);
  part = nullptr;
  // Without a flag asking for the default, curl reports no port unless the URL names one, so it is
  // chosen by scheme: 443 for https, else 80.
  if (lib->url_get(u, CURLUPART_PORT, &part, 0) == CURLUE_OK && part)
    p.port = std::atoi(part);
  else
    p.port = url.starts_with("https://") ? 443 : 80;
  lib->free(part);
  lib->url_cleanup(u);
  if (p.host.empty()) p.host = "localhost";
  return p;
}

std::string probe_http(const std::string& url, const std::string& display, const std::string& address,
                       const NetworkProbeLimits& limits) {
  // Connecting first tells a closed port from an open one that doesn't speak HTTP. Past this point
  // any status, even 404 or 500, counts as reachable.
  if (!probe_port(address, limits.connect))
    return fmt::format("❌ {} ({}) is unreachable: Timeout or blocked.", display, address);
  WebClient client(limits.request, 10, 64 * 1024);  // the body is never read
  auto resp = client.get(url, {});
  if (!resp) return fmt::format("✅ {} ({}) port is open, but HTTP request failed: {}", display, address, resp.error());
  auto server = resp->header("server");
  return fmt::format("✅ {} ({}) is reachable.\n  HTTP Status: {}\n  Server: {}", display, address,
                     status_with_phrase(resp->status()),
                     server ? fmt::format("Some(\"{}\")", *server) : std::string("None"));
}

}  // namespace

std::string check_network_routing_tool(const std::optional<std::string>& host,
                                       const std::optional<std::string>& workspace_dir,
                                       const NetworkProbeLimits& limits) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> report;
  };
  struct Job {
    std::string display, address;
    std::shared_ptr<Slot> slot;
  };
  std::vector<Job> jobs;
  auto deadline = std::chrono::steady_clock::now() + limits.per_target;
  for (const auto& target : targets_of(host, workspace_dir)) {
    std::string display(strip(strip(target, '"'), '\''));
    std::string url = display.starts_with("http://") || display.starts_with("https://") ? display : "http://" + display;
    std::string error;
    auto parsed = parse(url, error);
    auto slot = std::make_shared<Slot>();
    if (!parsed) {
      // No task knows this slot yet, so report can be set without the lock; the wait below then
      // returns at once.
      slot->report = fmt::format("❌ Failed to parse URL '{}': {}", display, error);
      jobs.push_back({display, "", slot});
      continue;
    }
    // curl keeps the brackets of an IPv6 host, which gives the "[::1]:8000" form that probe_port
    // expects.
    std::string address = fmt::format("{}:{}", parsed->host, parsed->port);
    jobs.push_back({display, address, slot});
    // The probe owns copies of what it needs, so one that overruns its limit is left behind safely.
    auto probe = [slot, url, display, address, limits](const platform::CancelToken&) {
      auto text = probe_http(url, display, address, limits);
      std::lock_guard lock(slot->mu);
      slot->report = std::move(text);
      slot->cv.notify_all();
    };
    platform::background_tasks().spawn("network-probe", std::move(probe));
  }
  std::string out = "[Network Connectivity Probe]";
  for (auto& job : jobs) {
    std::unique_lock lock(job.slot->mu);
    // The predicate is tested first, so a report that is already there is used even when an
    // earlier slot took up the time. By default connect and request may take 1500 + 1500 ms, so it
    // is the 2000 ms deadline that bounds the wait.
    if (!job.slot->cv.wait_until(lock, deadline, [&] { return job.slot->report.has_value(); }))
      out += fmt::format("\n\n❌ {} ({}) is unreachable: Timeout (2.0s exceeded during connection check).", job.display,
                         job.address);
    else
      out += "\n\n" + *job.slot->report;
  }
  return out;
}

}  // namespace varnel::web
