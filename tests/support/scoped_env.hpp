// ScopedEnv: environment variables set or removed for one test and put back afterwards.
#pragma once
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace varnel::testing {

class ScopedEnv {
 public:
  void set(const char* key, const std::string& value) {
    remember(key);
    setenv(key, value.c_str(), 1);
  }
  void unset(const char* key) {
    remember(key);
    unsetenv(key);
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_)
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
  }

 private:
  void remember(const char* key) {
    if (saved_.contains(key)) return;
    const char* v = std::getenv(key);
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The isolated git configuration of a test: no global or system file, no prompts, no
// identity from the environment.
inline void isolate_git(ScopedEnv& env) {
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_TERMINAL_PROMPT", "0");
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL",
                        "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"})
    env.unset(k);
}

}  // namespace varnel::testing
