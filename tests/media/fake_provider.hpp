// FakeProvider: a loopback generation provider for the generation tests. Routes are
// scripted per method and path (status, content type, body); every request is recorded
// with its Authorization header. Two providers on two ports are two origins.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varnel::testing {

struct ProviderReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct ProviderRequest {
  std::string method, path, authorization, body;
  bool has_authorization = false;
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  std::string origin() const;  // http://127.0.0.1:<port>
  // Replies in turn; the last one repeats.
  void route(const std::string& method, const std::string& path, std::vector<ProviderReply> replies);
  void route(const std::string& method, const std::string& path, ProviderReply reply) {
    route(method, path, std::vector<ProviderReply>{std::move(reply)});
  }
  std::vector<ProviderRequest> requests() const;
  std::size_t count(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
