/*
 * Writes the JSON settings objects for the deep-link and updater plugins and reads such objects
 * back into typed values. The writer and the readers agree on key names and shapes, so a key
 * changed on one side must be changed on the other. The updater reader rejects a malformed
 * endpoint list or public key, but lets optional fields fall back to defaults.
 */
#include "appctx/plugin_settings.hpp"

namespace varnel::appctx {

#ifndef VARNEL_UPDATE_ENDPOINT
// A build can define this macro and the key below to replace the defaults; each has its own guard.
#define VARNEL_UPDATE_ENDPOINT "https://varnel.app/api/update/latest.json"
#endif
#ifndef VARNEL_UPDATE_PUBKEY
#define VARNEL_UPDATE_PUBKEY                                                                                           \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEIyMTAyQkUwMzdDQ0YzRTEKUldUaDg4dzM0Q3NRc2l2RjJCYnkwQ0ExeVIzbU" \
  "twMVR5dTBzMXVybm05dGpvN2FzQjRrM2lCakYK"
#endif

ReleaseSettings ReleaseSettings::from_build() { return {VARNEL_UPDATE_ENDPOINT, VARNEL_UPDATE_PUBKEY}; }

PluginSettings build_plugin_settings(const ReleaseSettings& release) {
  PluginSettings p;
  // json::array is spelled out so that a single scheme is still a list, the shape
  // deep_link_schemes looks for.
  p["deep-link"] = json{{"desktop", {{"schemes", json::array({"varnel"})}}}};
  p["updater"] = json{{"endpoints", json::array({release.update_endpoint})},
                      {"pubkey", release.update_pubkey},
                      {"windows", {{"installMode", "passive"}}}};
  return p;
}

namespace {

// The camel-case key wins when both are present, even if its value has the wrong type. The pointer
// refers into j and lasts no longer than j does.
const json* either(const json& j, std::string_view camel, std::string_view kebab) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(camel); it != j.end()) return &*it;
  if (auto it = j.find(kebab); it != j.end()) return &*it;
  return nullptr;
}

// Only a real boolean true turns a flag on; the string "true" or the number 1 reads as false.
bool flag(const json& j, std::string_view camel, std::string_view kebab) {
  const json* v = either(j, camel, kebab);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const json& j) {
  if (!j.is_object()) return fail("invalid updater settings: expected an object");
  UpdaterSettings s;
  // A missing list leaves endpoints empty and is no error, while one non-string element fails the
  // whole read.
  if (auto it = j.find("endpoints"); it != j.end()) {
    if (!it->is_array()) return fail("invalid updater settings: `endpoints` must be a list of URLs");
    for (const auto& e : *it) {
      if (!e.is_string()) return fail("invalid updater settings: `endpoints` must be a list of URLs");
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  auto pk = j.find("pubkey");
  if (pk == j.end() || !pk->is_string()) return fail("invalid updater settings: `pubkey` is required");
  s.pubkey = pk->get<std::string>();
  if (auto w = j.find("windows"); w != j.end()) {
    // If `windows` is not an object, either returns null and both installer fields stay empty.
    if (const json* m = either(*w, "installMode", "install-mode"); m && m->is_string())
      s.install_mode = m->get<std::string>();
    if (const json* a = either(*w, "installerArgs", "installer-args"); a && a->is_array())
      for (const auto& e : *a)
        if (e.is_string()) s.installer_args.push_back(e.get<std::string>());
  }
  s.insecure_transport = flag(j, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol");
  s.accept_invalid_certs = flag(j, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs");
  s.accept_invalid_hostnames = flag(j, "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames");
  return s;
}

std::vector<std::string> deep_link_schemes(const json& j) {
  std::vector<std::string> out;
  const json* d = j.is_object() && j.contains("desktop") ? &j["desktop"] : nullptr;
  if (!d) return out;
  auto collect = [&](const json& entry) {
    if (auto s = entry.find("schemes"); s != entry.end() && s->is_array())
      for (const auto& e : *s)
        if (e.is_string()) out.push_back(e.get<std::string>());
  };
  // `desktop` may be one object or a list of them; schemes are gathered in order, with duplicates
  // kept.
  if (d->is_array()) {
    for (const auto& e : *d)
      if (e.is_object()) collect(e);
  } else if (d->is_object()) {
    collect(*d);
  }
  return out;
}

}  // namespace varnel::appctx
