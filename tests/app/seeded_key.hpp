// The chats database a headless binary opens in a home, with one chat key on a fake
// chat-completions server.
#pragma once
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "store/database.hpp"

namespace varnel::testing {

inline Status seed_chat_key(const std::filesystem::path& home, const std::string& key_base) {
  auto conn = store::init_database(home / ".varnel");
  if (!conn) return fail(conn.error());
  auto r = conn->execute(
      "INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk-test', 'fake', "
      "?1, 'fake-model', 'chat')",
      {key_base});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace varnel::testing
