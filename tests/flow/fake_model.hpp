// Points the flow commands' model connection at a FakeLlmServer: one chat key on it and
// the hosted and local endpoints on it too, so no call leaves the machine.
#pragma once
#include "flow_fixture.hpp"
#include "llm/settings.hpp"
#include "support/fake_llm_server.hpp"

namespace varnel::testing {

inline void point_model_at(FlowTest& t, const FakeLlmServer& model) {
  auto settings = std::make_shared<llm::LlmSettings>();
  settings->hosted_base = model.base_url() + "/";
  settings->local_server = model.base_url();
  t.registry->put(settings);
  t.exec("INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk', 'k', '" +
         model.key_base() + "', 'fake-model', 'chat')");
}

inline std::string system_of(const RecordedRequest& r) { return r.json_body()["messages"][0].value("content", ""); }
inline std::string user_of(const RecordedRequest& r) { return r.json_body()["messages"][1].value("content", ""); }

}  // namespace varnel::testing
