// The external-programs check over a PATH the test builds: each row finds its program
// where PATH puts it, the later probes of a row included, and reports the rest missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "tools/external_deps.hpp"

namespace varnel::tools {
namespace {

namespace fs = std::filesystem;

TEST(ExternalDeps, RowsFollowThePathLookup) {
  testing::TempDir bin;
  for (const char* name : {"qpdf", "whisper"}) {
    std::ofstream(bin.path() / name) << "#!/bin/sh\n";
    fs::permissions(bin.path() / name, fs::perms::owner_all);
  }
  testing::ScopedEnv env;
  env.set("PATH", bin.path().string());
  const json deps = check_external_deps()["deps"];
  ASSERT_EQ(deps.size(), 4u);
  struct Row {
    const char* id;
    json path;
  };
  const Row rows[] = {
      {"ffmpeg", nullptr},
      {"qpdf", (bin.path() / "qpdf").string()},
      {"whisper", (bin.path() / "whisper").string()},  // its third probe
  };
  for (const auto& row : rows) {
    auto it = std::find_if(deps.begin(), deps.end(), [&](const json& d) { return d["id"] == row.id; });
    ASSERT_NE(it, deps.end()) << row.id;
    EXPECT_EQ((*it)["path"], row.path) << row.id;
    EXPECT_EQ((*it)["installed"], !row.path.is_null()) << row.id;
  }
  EXPECT_EQ(deps[0], json({{"id", "ffmpeg"},
                           {"label", "FFmpeg"},
                           {"used_for", "media_convert, video_extract_frame, video_to_gif, audio_extract, audio_clip"},
                           {"installed", false},
                           {"path", nullptr},
                           {"install_command", "sudo apt install ffmpeg"}}));
}

}  // namespace
}  // namespace varnel::tools
