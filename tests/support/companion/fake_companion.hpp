// FakeCompanion: a loopback stand-in for the companion service, started and stopped by
// each test. Its HTTP side (127.0.0.1, port 0) has a route table; each route is scripted
// with a status, a body (JSON or not) and a delay, and is bound to the header rule of its
// kind of request, which every request is checked against. Every request is recorded in
// order: method, path, raw query, headers, body and multipart parts. The same server is
// the data host of the grant exchanges (paths below /api/v1/data). Its WebSocket side
// (Beast, its own port) serves /ws: it sends or withholds the welcome frame, pushes
// frames to every open connection, and records each connection's query and the pings it
// got.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

// Its own namespace: the fake model server has a json_reply and a RecordedRequest too.
namespace varnel::testing::companion_fake {

// Which headers a request of this route must carry (and which it must not).
enum class HeaderRule {
  Device,     // Authorization "Bearer <device key>" and X-Device-ID
  AuthOnly,   // Authorization "Bearer <device key>", no X-Device-ID (the task ack)
  Enrolment,  // the JSON content type; no Authorization, no X-Device-ID
  Checkout,   // Authorization "Bearer <session token>", no X-Device-ID
  Plain,      // no Authorization, no X-Device-ID (downloads, grant requests and polls)
  Grant,      // Authorization "Bearer <grant token>", no X-Device-ID (data reads)
  Any,
};

struct CompanionReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::optional<std::string> location;  // a redirect's target
  // The whole body's length is announced, this many bytes are sent, then the connection drops.
  std::optional<std::size_t> cut_after;
};
CompanionReply json_reply(const json& body, int status = 200);
CompanionReply text_reply(std::string body, int status, std::string content_type = "text/plain");
CompanionReply empty_reply(int status = 204);
CompanionReply bytes_reply(std::string bytes, std::string content_type = "application/octet-stream");

struct RecordedPart {
  std::string name, filename, content_type, content;
};

struct RecordedRequest {
  std::string method, path, query, body;
  std::string raw_path;                                            // the path as sent, before percent-decoding
  std::vector<std::pair<std::string, std::string>> headers;        // names as sent
  std::vector<RecordedPart> parts;                                 // multipart, in order
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  json json_body() const;                                          // null when the body is not JSON
};

class FakeCompanion {
 public:
  FakeCompanion();
  ~FakeCompanion();
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;

  std::string origin() const;    // http://127.0.0.1:port (the data host)
  std::string api_base() const;  // origin() + "/api/v1"
  std::string ws_url() const;    // ws://127.0.0.1:wsport/ws
  std::uint16_t http_port() const;

  // `path` below /api/v1 ("/tasks/assigned"), or a whole path when it starts with "//"
  // ("//files/a.bin" serves "/files/a.bin"). An unrouted request gets 404 "not found".
  // A path with "%" escapes matches the path as sent ("/sync/x/a%2Fb"), one with "?" the
  // path and query as sent ("/sync/x/download?index=1"); either wins over the plain path.
  void route(const std::string& method, const std::string& path, CompanionReply reply,
             HeaderRule rule = HeaderRule::Device);
  // The values the header rules expect.
  void expect_device(std::string api_key, std::string device_id);
  void expect_session(std::string token);
  void expect_grant_token(std::string token);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;  // api-relative, as route()
  // Waits (bounded) until `n` requests reached `path`.
  bool wait_requests(const std::string& path, std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // One text per request that broke its route's header rule.
  std::vector<std::string> header_faults() const;

  // ---- the WebSocket side ----
  void set_welcome(bool send);           // default: sent on every new connection
  void set_refuse_upgrade(bool refuse);  // answers the upgrade with 401
  void push(const json& frame);          // a text frame to every open connection
  void push_text(const std::string& text);
  void push_binary(const std::string& bytes);
  void close_connections();         // a close frame to every open connection
  std::size_t connections() const;  // accepted upgrades so far
  std::size_t open_connections() const;
  std::vector<std::string> ws_queries() const;  // each upgrade's raw query, in order
  std::size_t pings() const;                    // pings received, all connections
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_open(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_pings(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing::companion_fake
