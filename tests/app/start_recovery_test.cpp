// The start clears what a crash left of a take: its temporaries go and its whole files
// get their asset rows before any command runs.
#include <gtest/gtest.h>

#include <fstream>

#include "app/run_app.hpp"
#include "assets/library.hpp"
#include "ipc/dispatcher.hpp"
#include "support/temp_home.hpp"

namespace varnel::app {
namespace {

namespace fs = std::filesystem;

TEST(StartRecovery, ATakeACrashEndedIsClearedAndRecorded) {
  testing::TempHome home;
  const fs::path purchased = home.path() / "Varnel" / "Purchased";
  fs::create_directories(purchased / "p7");
  std::ofstream(purchased / "p7" / "whole.txt") << "whole";
  std::ofstream(purchased / "p7" / ".vrtmp-0123456789ab") << "par";
  std::ofstream(purchased / ".vr-take-00aa11bb22cc") << R"({"folder":"p7","post_id":"p7","author":"ann"})";
  auto shell = build_shell();
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_FALSE(fs::exists(purchased / "p7" / ".vrtmp-0123456789ab"));
  EXPECT_FALSE(fs::exists(purchased / ".vr-take-00aa11bb22cc"));
  assets::AssetFilter f;
  f.origin = "mossel";
  auto rows = assets::list_assets(*(*shell)->state->find<assets::AssetState>(), f);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).path, (fs::canonical(purchased) / "p7" / "whole.txt").string());
  EXPECT_EQ(rows->at(0).mossel_post_id, "p7");
  EXPECT_EQ(rows->at(0).mossel_author, "ann");
}

}  // namespace
}  // namespace varnel::app
