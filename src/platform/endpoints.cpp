/*
 * Turns environment variables into service addresses. Each variable has a Rule, and checked()
 * cleans and tests its text, so only an accepted value replaces a default. The start-up set keeps
 * no state between calls, while the cloud address is read afresh each time and remembers the last
 * refused text under a mutex.
 */
#include "platform/endpoints.hpp"

#include <cstdlib>
#include <mutex>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/url_parts.hpp"

namespace varnel::platform {

namespace {

struct Rule {
  const char* variable;
  std::string_view secure, plain;  // schemes
  std::string_view path_suffix;    // "" when any path will do
};

std::string trim_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> checked(const Rule& rule, const char* raw) {
  std::string_view text = raw;
  auto refuse = [&](std::string_view why) -> std::optional<std::string> {
    log::error("[VR-Endpoints] {} ignored: {}; the built-in address stays", rule.variable, why);
    return std::nullopt;
  };
  if (!utf8::valid(text)) return refuse("not valid UTF-8");
  std::string value = trim_trailing_slashes(std::string(utf8::trim(text)));
  if (auto why = address_refusal(value, rule.secure, rule.plain)) return refuse(*why);
  if (!rule.path_suffix.empty() && !value.ends_with(rule.path_suffix))
    return refuse("the address must end in " + std::string(rule.path_suffix));
  return value;
}

}  // namespace

ServiceEndpoints endpoints_from_env(const std::function<const char*(const char*)>& getenv) {
  auto read = [&](const char* name) -> const char* { return getenv ? getenv(name) : std::getenv(name); };
  ServiceEndpoints e;
  auto apply = [&](const Rule& rule, std::string& slot) {
    const char* raw = read(rule.variable);
    // Unset keeps the default without a log line; a variable set to an empty string still goes
    // through checked().
    if (!raw) return;
    if (auto v = checked(rule, raw)) slot = std::move(*v);
  };
  apply({"VR_TM_API_BASE", "https", "http", "/api/v1"}, e.tm_api_base);
  apply({"VR_TM_WS_URL", "wss", "ws", ""}, e.tm_ws_url);
  apply({"VR_CHECKOUT_BASE", "https", "http", ""}, e.checkout_base);
  apply({"VR_GENERATION_BASE", "https", "http", ""}, e.generation_base);
  apply({"VR_RELAY_URL", "wss", "ws", ""}, e.relay_url);
  apply({"VR_ACCOUNT_API_BASE", "https", "http", ""}, e.account_api_base);
  return e;
}

std::optional<std::string> cloud_api_url_from_env(const std::function<const char*(const char*)>& getenv) {
  const char* raw = getenv ? getenv("VR_CLOUD_API_URL") : std::getenv("VR_CLOUD_API_URL");
  if (!raw) return std::nullopt;
  // Read at every request: a refused value is logged once, not at each of them.
  static std::mutex m;
  static std::optional<std::string> refused;
  std::lock_guard lock(m);
  // Compares the untrimmed text with the last refusal only: bad values A, B, A log three times, A,
  // A once. The lock spans the check, so threads reading the same bad value together also log
  // once.
  if (refused && *refused == raw) return std::nullopt;
  auto v = checked({"VR_CLOUD_API_URL", "https", "http", ""}, raw);
  if (!v) refused = raw;
  return v;
}

}  // namespace varnel::platform
