// The fake companion's shared state. Its HTTP side (cpp-httplib) and its WebSocket side
// (Beast) are units of their own, so neither heavy library is compiled with the other.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/companion/fake_companion.hpp"

namespace varnel::testing::companion_fake {

// A side serves on its own thread from its start until it is destroyed.
struct Side {
  virtual ~Side() = default;
};

struct WsConn;  // fake_companion_ws.cpp

struct FakeCompanion::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::pair<CompanionReply, HeaderRule>> routes;  // "METHOD /full/path"
  std::vector<RecordedRequest> seen;
  std::vector<std::string> faults;
  std::string api_key, device_id, session_token, grant_token;
  int http_port = 0;

  bool welcome = true, refuse = false;
  std::vector<std::shared_ptr<WsConn>> open;
  std::size_t accepted = 0, ping_count = 0;
  std::vector<std::string> queries;
  std::uint16_t ws_port = 0;

  std::unique_ptr<Side> http, ws;
  void notify() { cv.notify_all(); }
};

// "/tasks" names "/api/v1/tasks"; "//files/a" names "/files/a".
std::string full_path(const std::string& path);

std::unique_ptr<Side> start_http(FakeCompanion::Impl& owner);  // fake_companion_http.cpp
std::unique_ptr<Side> start_ws(FakeCompanion::Impl& owner);    // fake_companion_ws.cpp
// A text or binary frame to every open connection; "\x01close" as text sends a close.
void send_to_all(FakeCompanion::Impl& owner, bool text, std::string data);

}  // namespace varnel::testing::companion_fake
