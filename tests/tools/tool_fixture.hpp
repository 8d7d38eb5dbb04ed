// A temporary HOME and workspace, a registry, and small file helpers for the tool tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_home.hpp"
#include "tools/tool_registry.hpp"

namespace varnel::tools::test {

namespace fs = std::filesystem;

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
inline std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ToolTest : public ::testing::Test {
 protected:
  varnel::testing::TempHome home;
  varnel::testing::TempDir wsdir;
  std::string ws = wsdir.path().string();
  ToolRegistry reg;
  std::string task = "task-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));

  ToolResult call(std::string_view name, json args, bool with_ws = true) {
    return reg.call_tool_for(name, std::move(args), with_ws ? std::optional(ws) : std::nullopt, task);
  }
  std::string ok(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r ? *r : std::string();
  }
  std::string err(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name << " succeeded: " << (r ? *r : "");
    return r ? std::string() : r.error();
  }
};

}  // namespace varnel::tools::test
