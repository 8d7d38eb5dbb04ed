// The data grant commands: a grant asked of the host given with the request, its
// decision polled, and datasets read with the newest approved grant's own token. No
// stored companion configuration is used and no device credential is sent.
#include "companion/commands.hpp"
#include "companion/requests.hpp"
#include "skills/github_source.hpp"
#include "ipc/command_list.hpp"
#include "platform/url_parts.hpp"
#include "store/data_grants.hpp"
#include "store/db_state.hpp"
#include "core/json_depth.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using Str = std::string;

// A body decoded as JSON, its decoder's text unprefixed on failure.
Result<json> decoded(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// A body that could not be read whole gives the client's text, as a failed decode would.
Result<json> decoded(const Sent& sent) {
  if (sent.kind == Sent::Unread) return fail(sent.error);
  return decoded(sent.body);
}

// The host is the caller's: it gets the rule of the configured endpoints before anything
// is sent, so the device id and a grant's token never travel in clear to a network host.
Sent send_to_host(platform::HttpClient& client, const std::string& host, platform::HttpRequest req) {
  if (auto why = platform::address_refusal(host, "https", "http")) return {Sent::Failed, std::string(*why), 0, {}};
  return send_request(client, std::move(req));
}

std::string string_or(const json& j, const char* key, const char* fallback) {
  auto it = j.is_object() ? j.find(key) : j.end();
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

Result<std::string> request_grant(const store::DbState& state, const std::string& host, const std::string& device_id,
                                  const std::string& scope, const std::string& reason) {
  platform::HttpClient client;
  auto sent = send_to_host(
      client, host,
      json_post(host + "/api/v1/data/grant", json{{"device_id", device_id}, {"scope", scope}, {"reason", reason}}));
  if (sent.kind == Sent::Failed) return fail("Failed to reach TM: " + sent.error);
  if (sent.kind == Sent::Status) return fail("TM rejected grant request: " + sent.body);
  VR_TRY(reply, decoded(sent));
  std::string grant_id = string_or(reply, "grant_id", "unknown");
  VR_TRY(g, state.lock(store::kDbLockFailedLower));
  VR_CHECK(store::insert_pending_grant(g.conn(), grant_id, device_id, scope, reason, host));
  return grant_id;
}

Result<std::string> poll_grant(const store::DbState& state, const std::string& grant_id) {
  std::string host;
  {
    VR_TRY(g, state.lock(store::kDbLockFailedLower));
    auto h = store::grant_host(g.conn(), grant_id);
    if (!h) return fail("Grant not found: " + h.error());
    host = std::move(*h);
  }
  platform::HttpClient client;
  platform::HttpRequest req;
  req.url = host + "/api/v1/data/grant/" + skills::encode_segment(grant_id);
  auto sent = send_to_host(client, host, std::move(req));
  if (sent.kind == Sent::Failed) return fail("Failed to check grant: " + sent.error);
  VR_TRY(reply, decoded(sent));
  std::string status = string_or(reply, "status", "pending");
  if (status == "approved") {
    VR_TRY(g, state.lock(store::kDbLockFailedLower));
    VR_CHECK(store::approve_grant(g.conn(), grant_id, string_or(reply, "access_token", ""),
                                  string_or(reply, "expires_at", "")));
  } else if (status == "denied" || status == "revoked") {
    VR_TRY(g, state.lock(store::kDbLockFailedLower));
    VR_CHECK(store::set_grant_status(g.conn(), grant_id, status));
  }
  return status;
}

Result<json> read_data(const store::DbState& state, const std::string& dataset) {
  std::optional<store::ApprovedGrant> grant;
  {
    VR_TRY(g, state.lock(store::kDbLockFailedLower));
    grant = store::approved_grant_for(g.conn(), dataset);
  }
  if (!grant)
    return fail("No approved grant found for dataset '" + dataset + "'. Request access in Settings \u2192 TM Data.");
  if (grant->access_token.empty()) return fail("Access token is empty. Grant may not have been approved yet.");
  platform::HttpClient client;
  platform::HttpRequest req;
  req.url = grant->tm_host + "/api/v1/data/" + skills::encode_segment(dataset);
  req.headers = {{"Authorization", "Bearer " + grant->access_token}};
  auto sent = send_to_host(client, grant->tm_host, std::move(req));
  if (sent.kind == Sent::Failed) return fail("Failed to read data: " + sent.error);
  if (sent.status == 401 || sent.status == 403) {
    VR_TRY(g, state.lock(store::kDbLockFailedLower));
    store::expire_grants_with_token(g.conn(), grant->access_token);
    return fail("Access token expired or revoked. Please request a new grant.");
  }
  return decoded(sent);
}

struct GrantRequestParams {
  Str host, device_id, scope, reason;
};
VARNEL_RECORD(GrantRequestParams, field("tmHost", &T::host), field("deviceId", &T::device_id),
              field("scope", &T::scope), field("reason", &T::reason))
using GrantParams = ipc::common::One<"grantId">;
using DatasetParams = ipc::common::One<"dataset">;

}  // namespace

void register_grant_commands(ipc::Dispatcher& d) {
  ipc::add_commands(d, ipc::Runs::Task,
                    {{"request_tm_data_grant", on_db<GrantRequestParams>(request_grant)},
                     {"poll_tm_grant_status", on_db<GrantParams>(poll_grant)},
                     {"read_tm_data", on_db<DatasetParams>(read_data)}});
}

}  // namespace varnel::companion
