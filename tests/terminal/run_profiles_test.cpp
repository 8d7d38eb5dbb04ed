/*
 * Checks how run profiles are guessed from project files and how run.json is created, read,
 * refused and saved. Each test works on real files in a temporary folder. Loading detects presets
 * only when there is no run file; an existing one is taken as it stands or refused, and its bytes
 * stay the same either way. Saving must give back an equal record on the next load.
 */
#include "terminal/run_profiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnel::terminal {
namespace {

namespace fs = std::filesystem;
using varnel::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  // Parents are made first because opening a stream does not create folders. Binary mode keeps
  // byte order marks, invalid bytes and line ends exactly as given.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> ids(const std::vector<RunProfile>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p.id);
  return out;
}

// The local database entry comes last in every case. Scripts follow a fixed order, not that of the
// file: build, preview, dev gives dev, preview, build. A "start" script counts only without "dev",
// and "dev" also keeps the cargo entries out, while "build" alone does not. A package.json that
// cannot be used, through a byte order mark or a scripts array, is passed over and go.mod still
// counts.
TEST(Presets, ProjectFilesGiveTheirProfilesInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> ids;
  } cases[] = {
      {{}, {"db"}},
      {{{"package.json", R"({"scripts":{"build":"x","preview":"y","dev":"z"}})"}}, {"dev", "preview", "build", "db"}},
      {{{"package.json", R"({"scripts":{"start":"a","dev":"b"}})"}}, {"dev", "db"}},
      {{{"package.json", R"({"scripts":{"start":"a"}})"}}, {"start", "db"}},
      {{{"package.json", R"({"scripts":{"build":"a"}})"}, {"Cargo.toml", ""}},
       {"build", "cargo-run", "cargo-build", "db"}},
      {{{"package.json", R"({"scripts":{"dev":"a"}})"}, {"Cargo.toml", ""}}, {"dev", "db"}},
      {{{"package.json", "\xEF\xBB\xBF{\"scripts\":{\"dev\":\"a\"}}"}, {"go.mod", ""}}, {"go-run", "db"}},
      {{{"package.json", R"({"scripts":["dev"]})"}, {"go.mod", ""}}, {"go-run", "db"}},
      {{{"package.json", R"({"scripts":{"build":"a"}})"}, {"go.mod", ""}}, {"build", "go-run", "db"}},
      {{{"requirements.txt", "FastAPI\n"}, {"app.py", ""}, {"main.py", ""}}, {"uvicorn", "db"}},
      {{{"setup.py", ""}, {"main.py", "print(1)"}}, {"python", "db"}},
      {{{"app.py", ""}}, {"db"}},
  };
  for (auto& c : cases) {
    // A new folder for each case, so files of an earlier one cannot add presets.
    TempDir dir;
    for (auto& [name, text] : c.files) write(dir.path() / name, text);
    EXPECT_EQ(ids(detect_presets(dir.path().string())), c.ids) << (c.files.empty() ? "" : c.files[0].second);
  }
}

TEST(Presets, CommandsFoldersAndOpenOfEachPreset) {
  TempDir dir;
  // The manifest lies only in the subfolder, so both cargo profiles must carry that folder as
  // their cwd.
  write(dir.path() / "src-tauri" / "Cargo.toml", "");
  auto ps = detect_presets(dir.path().string());
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0], (RunProfile{"cargo-run", "Cargo run", "server", "cargo run", "src-tauri", "browser"}));
  EXPECT_EQ(ps[1], (RunProfile{"cargo-build", "Cargo build", "task", "cargo build", "src-tauri", std::nullopt}));
  EXPECT_EQ(ps[2], (RunProfile{"db", "Local DB", "inspect_db", "", ".", std::nullopt}));

  TempDir py;
  // The mention of uvicorn selects the server preset, and main.py supplies the module in
  // "main:app".
  write(py.path() / "pyproject.toml", "[deps]\nuvicorn\n");
  write(py.path() / "main.py", "");
  EXPECT_EQ(detect_presets(py.path().string())[0].cmd, "uvicorn main:app --reload");
}

// The run file of a workspace that is not there yet is made with the presets, and the
// workspace with it.
TEST(RunFileText, MissingFileIsCreatedWithThePresets) {
  TempDir dir;
  // Two levels are missing, so loading has to create the whole chain before it can write the file.
  auto ws = (dir.path() / "not" / "yet").string();
  auto f = load_run_profiles(ws);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->version, 1u);
  EXPECT_EQ(ids(f->profiles), std::vector<std::string>{"db"});
  // Pins the exact bytes: two-space indent, an unset "open" written as null, and no line break at
  // the end.
  EXPECT_EQ(
      varnel::testing::slurp(run_file_path(ws)),
      "{\n  \"version\": 1,\n  \"profiles\": [\n    {\n      \"id\": \"db\",\n      \"label\": \"Local DB\",\n"
      "      \"kind\": \"inspect_db\",\n      \"cmd\": \"\",\n      \"cwd\": \".\",\n      \"open\": null\n    }\n"
      "  ]\n}");
}

TEST(RunFileText, StoredFileIsReadAsItStands) {
  TempDir dir;
  auto ws = dir.path().string();
  // Leaves out version, cmd, cwd and open and adds an unknown key. The load accepts this and fills
  // in an empty command, "." and an unset open.
  write(run_file_path(ws), R"({"profiles":[{"id":"a","label":"A","kind":"server","extra":1}]})");
  // Would yield a go-run profile if presets were mixed into a stored file.
  write(dir.path() / "go.mod", "");
  auto f = load_run_profiles(ws);
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->profiles.size(), 1u);
  EXPECT_EQ(f->profiles[0], (RunProfile{"a", "A", "server", "", ".", std::nullopt}));
  // An empty object is a valid file with no profiles, so it is not refilled with presets.
  write(run_file_path(ws), "{}");
  EXPECT_TRUE(load_run_profiles(ws)->profiles.empty());
  EXPECT_EQ(varnel::testing::slurp(run_file_path(ws)), "{}");
}

TEST(RunFileText, BadFilesAreRefusedAndLeftAsTheyWere) {
  struct Case {
    std::string text, needle;
  } cases[] = {
      {"", "line 1"},
      {"not json", "line 1"},
      {"\xEF\xBB\xBF{}", "line 1 column 1"},
      {"{} x", "line 1"},
      {"{\"profiles\": [\n  {\"id\": \"a\", \"label\": \"A\"}\n]}", "missing field `kind` at line 2"},
      {R"({"version": 1, "version": 2})", "duplicate field `version`"},
      {R"({"profiles": [{"id": "a", "id": "b", "label": "", "kind": ""}]})", "duplicate field `id`"},
      {R"({"version": -1})", "invalid"},
      {R"({"version": 1.0})", "invalid type"},
  };
  for (auto& c : cases) {
    TempDir dir;
    auto ws = dir.path().string();
    write(run_file_path(ws), c.text);
    auto f = load_run_profiles(ws);
    ASSERT_FALSE(f) << c.text;
    EXPECT_TRUE(f.error().starts_with("invalid run.json: ")) << f.error();
    EXPECT_NE(f.error().find(c.needle), std::string::npos) << f.error();
    // A refused file must not be replaced by presets, or a typing slip would cost the user their
    // profiles.
    EXPECT_EQ(varnel::testing::slurp(run_file_path(ws)), c.text);
  }
  TempDir dir;
  // The byte 0xFF never occurs in UTF-8. This error is compared whole and has no "invalid
  // run.json: " prefix.
  write(run_file_path(dir.path().string()), "\xFF");
  EXPECT_EQ(load_run_profiles(dir.path().string()).error(), "stream did not contain valid UTF-8");
}

TEST(RunFileText, SaveReadsBackEqualAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto ws = dir.path().string();
  // Repeated ids and an unknown kind pass through unchanged, so neither saving nor loading judges
  // them.
  RunFile f{3, {{"a", "A", "server", "npm run dev", "web", std::nullopt}, {"a", "A2", "weird", "", ".", "off"}}};
  ASSERT_TRUE(save_run_profiles(ws, f));
  EXPECT_NE(varnel::testing::slurp(run_file_path(ws)).find("\"open\": null"), std::string::npos);
  EXPECT_EQ(*load_run_profiles(ws), f);
  std::size_t files = 0;
  // Each regular file adds one, so a total of 1 means run.json is alone in the folder.
  for (auto& e : fs::directory_iterator(dir.path() / ".varnel")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(RunFileText, AFolderNamedRunJsonFailsTheWrite) {
  TempDir dir;
  // Puts a folder where the file belongs. The load must report the system's error instead of
  // returning presets it could not store.
  fs::create_directories(fs::path(run_file_path(dir.path().string())));
  auto f = load_run_profiles(dir.path().string());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().find("os error"), std::string::npos) << f.error();
}

}  // namespace
}  // namespace varnel::terminal
