// The companion link's configuration: `TmConfig` read from `tm_config`, the client
// context every authorised request carries, the credential and session writes, and
// small helpers of the companion code. Each operation takes the DbState lock once and
// never holds it across a request.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/endpoints.hpp"
#include "platform/http.hpp"

namespace varnel::ipc {
class Call;
}
namespace varnel::store {
class DbState;
class Connection;
}  // namespace varnel::store

namespace varnel::companion {

struct TmConfig {
  std::string api_key;
  std::string device_id;
  std::string org_id;
  std::string user_email;
  std::int64_t sync_interval = 3600;
  bool enabled = false;
};
VARNEL_RECORD(TmConfig, field("api_key", &T::api_key), field("device_id", &T::device_id), field("org_id", &T::org_id),
              field("user_email", &T::user_email), field("sync_interval", &T::sync_interval),
              field("enabled", &T::enabled))

// A private copy of the configuration, the service's addresses and an HTTP client of
// its own; a change of `tm_config` does not reach a context already built.
struct TmClientCtx {
  TmConfig config;
  platform::ServiceEndpoints endpoints;
  std::unique_ptr<platform::HttpClient> client = std::make_unique<platform::HttpClient>();
};

// The service's addresses in managed state, or the built-in ones.
platform::ServiceEndpoints endpoints_of(const ipc::Call& c);

Result<TmConfig> load_tm_config(const store::DbState& db);
// The six keys on a connection already held (the websocket's snapshot reads five).
TmConfig read_tm_config(store::Connection& conn);
Result<TmClientCtx> require_tm_ctx(const store::DbState& db, const platform::ServiceEndpoints& endpoints);
Result<TmClientCtx> require_creator_ctx(const store::DbState& db, const platform::ServiceEndpoints& endpoints);
TmClientCtx make_ctx(TmConfig config, const platform::ServiceEndpoints& endpoints);
Status save_tm_credentials(const store::DbState& db, const json& reply, const std::string& fallback_org_id,
                           const std::string& fallback_user_email);
Status save_tm_session(const store::DbState& db, const std::string& token, const std::string& checkout_base);
std::string read_tm_session(const store::DbState& db);

std::string now_millis_string();
std::string normalize_source_ref(std::string_view text);
// "(empty)" for an empty credential, a fixed mask otherwise: no character of it shows.
std::string_view mask_secret(std::string_view secret);

}  // namespace varnel::companion
