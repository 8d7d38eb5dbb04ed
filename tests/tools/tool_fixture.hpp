// A temporary HOME and workspace, a registry, and small file helpers for the tool tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_home.hpp"
#include "tooldefs/definitions.hpp"
#include "tools/tool_registry.hpp"
#include "web_schemas.hpp"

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

// The web folder's definitions, read from its files, as a build without that folder hands
// them to its registry.
inline std::shared_ptr<const protocol::ToolTable> web_definitions() {
  static const std::shared_ptr<const protocol::ToolTable> table = [] {
    auto t = std::make_shared<protocol::ToolTable>();
    for (const auto& f : web_schemas::definition_files()) t->add(tooldefs::parse_definition(f.name, f.text));
    return t;
  }();
  return table;
}

// Default services in a build without the web folder.
struct WithoutWeb : ToolServices {
  std::shared_ptr<const protocol::ToolTable> definitions_not_run() override { return web_definitions(); }
};

class ToolTest : public ::testing::Test {
 protected:
  varnel::testing::TempHome home;
  varnel::testing::TempDir wsdir;
  std::string ws = wsdir.path().string();
  ToolRegistry reg{std::make_shared<WithoutWeb>()};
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
