// Enrolment of the device, the device websocket's start and the inbox pull.
#include <fmt/format.h>

#include <filesystem>

#include "web/web_text.hpp"
#include "companion/commands.hpp"
#include "companion/config.hpp"
#include "companion/inbox.hpp"
#include "companion/requests.hpp"
#include "companion/socket.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/paths.hpp"
#include "store/db_state.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using Str = std::string;

// The name of the running system, in the service's "{} ({})" form.
std::string os_info() {
#if defined(_WIN32)
  constexpr const char* kOs = "Windows";
#elif defined(__APPLE__)
  constexpr const char* kOs = "macOS";
#else
  constexpr const char* kOs = "Linux";
#endif
#if defined(__aarch64__)
  constexpr const char* kArch = "aarch64";
#else
  constexpr const char* kArch = "x86_64";
#endif
  // Both parts are fixed by the preprocessor when the program is built; an ARM build for macOS
  // gives "macOS (aarch64)".
  return fmt::format("{} ({})", kOs, kArch);
}

// Posts an enrolment body using only the endpoint base, because the credentials are what the reply
// brings. A transport failure gives the network text, and an error status gives the caller's
// prefix with the status and the service's body; anything else goes to parse_reply.
Result<json> enrol(const platform::ServiceEndpoints& endpoints, const char* path, const json& body,
                   const char* failed) {
  platform::HttpClient client;
  auto sent = send_request(client, json_post(endpoints.tm_api_base + path, body));
  if (sent.kind == Sent::Failed) return fail("Network error: " + sent.error);
  if (sent.kind == Sent::Status)
    return fail(fmt::format("{} ({}): {}", failed, web::status_with_phrase(sent.status), sent.body));
  return parse_reply(sent);
}

Result<std::string> register_device(const store::DbState& state, const platform::ServiceEndpoints& endpoints,
                                    const std::string& device_name, const std::string& org_id,
                                    const std::string& user_email_arg) {
  // Trimmed once up front, so the address sent to the service and the one saved with the
  // credentials are the same.
  std::string user_email(utf8::trim(user_email_arg));
  // The device id is made anew at each call and not read from the store, so registering again
  // presents a different id.
  json body{{"device_id", "VR_" + now_millis_string()},
            {"device_name", device_name},
            {"org_id", org_id},
            {"user_email", user_email},
            {"account_type", "creator"},
            {"varnel_version", "1.1.0"},
            {"os_info", os_info()}};
  VR_TRY(reply, enrol(endpoints, "/auth/register-device", body, "Registration failed"));
  // The credentials are saved before the reply is handed back. If the save fails the command
  // reports an error, even though the service has already accepted the device.
  VR_CHECK(save_tm_credentials(state, reply, org_id, user_email));
  return reply_text(reply);
}

Result<std::string> bind_device(const store::DbState& state, const platform::ServiceEndpoints& endpoints,
                                const std::string& pair_code, const std::optional<std::string>& device_name) {
  // The code is trimmed and upper-cased before its length is checked, so padding does not count: "
  // ab12 " becomes "AB12" and passes, while " abc " leaves three characters and is refused without
  // a request.
  std::string code = utf8::to_upper(utf8::trim(pair_code));
  if (code.size() <= 3) return fail("Invalid pair code.");
  json body{{"pair_code", code}};
  if (device_name) {
    std::string name(utf8::trim(*device_name));
    // A name that is blank after trimming is left out of the body, just like one that was not
    // given.
    if (!name.empty()) body["device_name"] = name;
  }
  VR_TRY(reply, enrol(endpoints, "/auth/bind-device", body, "Bind failed"));
  // This flow asks for neither an organisation nor an e-mail address, so both are passed empty.
  VR_CHECK(save_tm_credentials(state, reply, "", ""));
  return reply_text(reply);
}

// A missing key or disabled sync is not a command error: the call returns null and the reason goes
// out as a status event. Only a configuration that cannot be loaded makes it fail.
Result<ojson> start_ws(Call& c) {
  log::info("[VR-WS] tm_start_ws called");
  auto& state = command_db(c);
  auto bus = c.registry().find_shared<platform::EventBus>();
  // The bus may be absent from the registry, in which case the status is dropped and the command
  // carries on.
  auto status = [&](const char* error) {
    if (bus) bus->emit(platform::events::TmWsStatus{.connected = false, .error = error});
  };
  VR_TRY(config, load_tm_config(state));
  log::info("[VR-WS] config: api_key={}, device_id={}, enabled={}", mask_secret(config.api_key), config.device_id,
            config.enabled);
  // The key is checked before the switch, so a device that is both unregistered and disabled is
  // told to register first.
  if (config.api_key.empty()) {
    status("No API key \u2014 register device first");
    return ojson(nullptr);
  }
  if (!config.enabled) {
    status("TM sync is disabled \u2014 enable in settings");
    return ojson(nullptr);
  }
  // The listener writes through the store's own connection, whose busy wait and WAL
  // let its writes queue behind others instead of failing on a locked file.
  std::error_code ec;
  // The path serves the log line only; the listener gets the open DbState below. The error_code
  // overload keeps a failed file check from throwing.
  auto path = platform::data_dir() / "chats.db";
  log::info("[VR-WS] DB path: {} exists={}", path.string(), std::filesystem::exists(path, ec));
  log::info("[VR-WS] Spawning WS listener...");
  SocketDeps deps;
  // The listener shares ownership of the database and the bus, as it goes on using them after this
  // call has returned.
  deps.db = c.registry().find_shared<store::DbState>();
  deps.bus = bus;
  deps.endpoints = endpoints_of(c);
  // Registered timeouts replace the defaults in SocketDeps; with none registered the defaults
  // stand.
  if (const auto* t = c.registry().find<SocketTimeouts>()) deps.timeouts = *t;
  // The listener is managed state and not a local, so a repeated tm_start_ws restarts the same
  // object instead of adding a second one.
  c.state<TmListener>("listener").restart(std::move(deps));
  return ojson(nullptr);
}

struct RegisterParams {
  Str device_name, org_id, user_email;
};
VARNEL_RECORD(RegisterParams, field("deviceName", &T::device_name), field("orgId", &T::org_id),
              field("userEmail", &T::user_email))
using BindParams = ipc::common::Two<"pairCode", Str, "deviceName", std::optional<Str>>;

}  // namespace

void register_device_commands(ipc::Dispatcher& d) {
  d.async("tm_register_device", [](Call& c) -> Result<ojson> {
    auto p = c.params<RegisterParams>();
    VR_TRY(text, register_device(command_db(c), endpoints_of(c), p.device_name, p.org_id, p.user_email));
    return ojson(text);
  });
  d.async("tm_bind_device", [](Call& c) -> Result<ojson> {
    // The names bind by position, so they must follow the order of the keys in BindParams.
    auto [pair_code, device_name] = c.params<BindParams>();
    VR_TRY(text, bind_device(command_db(c), endpoints_of(c), pair_code, device_name));
    return ojson(text);
  });
  d.async("tm_start_ws", start_ws);
  d.async("tm_sync_task_inbox", [](Call& c) -> Result<ojson> {
    // The configuration is loaded for each pull, so credentials saved by an enrolment just before
    // are used without a restart.
    VR_TRY(config, load_tm_config(command_db(c)));
    VR_TRY(summary, pull_assigned_tasks(command_db(c), config, endpoints_of(c)));
    return ojson(reply_text(summary));
  });
}

}  // namespace varnel::companion
