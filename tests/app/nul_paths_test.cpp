// Paths and names with a NUL in them, over the built executable's bridge: the system
// would read such a text only up to the NUL, so every command refuses it as a file that is
// not there, and nothing is listed, made, moved or removed in the name's first part.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge_client.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string with_nul(const fs::path& before, std::string_view after) {
  return before.string() + std::string(1, '\0') + std::string(after);
}

TEST(NulPaths, EveryCommandOverTheBridgeRefusesThemAsMissing) {
  TempDir home;
  const fs::path work = home.path() / "work";
  fs::create_directories(work / "folder" / "child");
  put(work / "keep.txt", "kept");
  put(work / "src" / "a.txt", "a");
  Varnel v(home.path());
  ASSERT_TRUE(v.wait_listening()) << v.err();
  const std::string folder = with_nul(work / "folder", "/elsewhere");
  const std::string made = with_nul(work / "made", "evil");
  const std::string keep = with_nul(work / "keep.txt", "x");
  const std::pair<const char*, json> calls[] = {
      {"read_dir", {{"path", folder}}},
      {"create_directory", {{"path", made}}},
      {"create_file", {{"path", made}}},
      {"delete_entry", {{"path", keep}}},
      {"read_file_base64", {{"path", keep}}},
      {"parse_text", {{"path", keep}}},
      {"rename_entry", {{"oldPath", keep}, {"newPath", (work / "moved.txt").string()}}},
      {"rename_entry", {{"oldPath", (work / "keep.txt").string()}, {"newPath", made}}},
      {"copy_file", {{"src", keep}, {"dest", (work / "copy.txt").string()}}},
      {"copy_file", {{"src", (work / "keep.txt").string()}, {"dest", made}}},
      {"zip_directory", {{"srcDir", with_nul(work / "src", "/x")}, {"destZip", (work / "a.zip").string()}}},
      {"zip_directory", {{"srcDir", (work / "src").string()}, {"destZip", made}}},
      {"unzip_archive", {{"zipPath", (work / "a.zip").string()}, {"destDir", made}}},
  };
  for (const auto& [command, args] : calls) {
    auto r = post_ipc(v.port, v.token, command, args.dump());
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << command << ": " << r.body;
    EXPECT_EQ(body.value("error", ""), "No such file or directory (os error 2)")
        << command << " " << args.dump() << ": " << r.body;
  }
  EXPECT_FALSE(fs::exists(work / "made"));
  EXPECT_EQ(slurp(work / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(work / "moved.txt"));
  EXPECT_FALSE(fs::exists(work / "copy.txt"));
  EXPECT_FALSE(fs::exists(work / "a.zip"));
  // The same path without the NUL is listed.
  auto listed = post_ipc(v.port, v.token, "read_dir", json{{"path", (work / "folder").string()}}.dump());
  EXPECT_NE(listed.body.find("child"), std::string::npos) << listed.body;
}

}  // namespace
