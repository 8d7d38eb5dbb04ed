// The companion fixture (real chats.db, fake companion service, captured output) with
// the publishing commands registered, and a fake model the chat keys can point at.
#pragma once
// The model fake first: the companion fixture brings its namesakes into the namespace.
#include "support/fake_llm_server.hpp"

#include "companion_fixture.hpp"
#include "llm/settings.hpp"
#include "publish/commands.hpp"

namespace varnel::testing {

class PublishTest : public CompanionTest {
 public:
  PublishTest() { publish::register_commands(dispatcher); }

  // One chat key at the fake model, with the given capability.
  void add_key(const FakeLlmServer& model, const std::string& capability) {
    auto settings = std::make_shared<llm::LlmSettings>();
    settings->hosted_base = model.base_url() + "/";
    settings->local_server = model.base_url();
    registry->put(settings);
    exec("INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk', 'k', '" +
         model.key_base() + "', 'fake-model', '" + capability + "')");
  }
};

}  // namespace varnel::testing
