/*
 * Connects command names to the relay functions by registering one asynchronous handler for each.
 * The handlers that work on the service hold a shared pointer to it, so it lives at least as long
 * as they do.
 */
#include "relay/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "relay/binding.hpp"
#include "relay/service.hpp"

namespace varnel::relay {

namespace {
using SettingsParams = ipc::common::Two<"url", std::string, "enabled", bool>;
}  // namespace

void register_commands(ipc::Dispatcher& d, const std::shared_ptr<RelayService>& service) {
  d.async("begin_phone_bind", [service](ipc::Call&) -> Result<ojson> {
    VR_TRY(r, begin_phone_bind(*service));
    // The result is written out as text and parsed again because handlers answer with ojson.
    return ojson::parse(r.dump());
  });
  d.async("unbind_phone", [service](ipc::Call&) -> Result<ojson> {
    VR_CHECK(unbind_phone(*service));
    return ojson(nullptr);
  });
  d.async("save_relay_settings", [service](ipc::Call& c) -> Result<ojson> {
    auto [url, enabled] = c.params<SettingsParams>();
    VR_CHECK(save_relay_settings(*service, url, enabled));
    return ojson(nullptr);
  });
  d.async("get_pairing_status", [service](ipc::Call&) -> Result<ojson> {
    VR_TRY(r, get_pairing_status(*service));
    return ojson::parse(r.dump());
  });
  // Kept registered but needs no service: every call fails with the message.
  d.async("generate_pairing_token",
          [](ipc::Call&) -> Result<ojson> { return fail("手机要在设置里点绑定，不再用长期二维码"); });
}

}  // namespace varnel::relay
