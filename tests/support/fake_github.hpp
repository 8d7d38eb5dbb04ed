// A loopback stand-in for GitHub's API, raw and download hosts: routes map a request
// path (query included) to a status and a body, and every request's path and headers
// are kept for the test to check. Serves on its own thread until destroyed.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "skills/github_source.hpp"

namespace varnel::testing {

class FakeGithub {
 public:
  struct Seen {
    std::string path, user_agent, accept;
  };
  FakeGithub();
  ~FakeGithub();
  FakeGithub(const FakeGithub&) = delete;
  FakeGithub& operator=(const FakeGithub&) = delete;

  void route(const std::string& path, std::string body, int status = 200);
  std::vector<Seen> seen();
  std::string base() const;
  skills::GithubHosts hosts() const {
    skills::GithubHosts h;
    h.api_base = base() + "/api";
    h.raw_base = base() + "/raw";
    return h;
  }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
