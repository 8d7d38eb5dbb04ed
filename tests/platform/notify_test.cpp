// Desktop notifications: the toast script's escaping for the Windows build, and on this
// build the desktop's notify-send run with the texts as they are, nothing when it is not
// installed, and a failing one only logged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/notify.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;

// Both rounds show in the expected text: <, > and & become entities, while a single quote is left
// alone by the XML round and then doubled, as a PowerShell single-quoted string needs.
TEST(Notify, ToastScriptEscapesForXmlThenForTheQuotedString) {
  struct Case {
    const char* title;
    const char* body;
    const char* xml;  // what lies between LoadXml(' and ');
  };
  // The second title already looks escaped but is taken as plain text, so its & is escaped again
  // and &amp; becomes &amp;amp;. An empty body still gives its text element.
  for (const Case& c : {
           Case{"Task Completed", "Mission 'a < b & c > d' finished.",
                "<toast><visual><binding template=\"ToastText02\"><text id=\"1\">Task Completed</text><text "
                "id=\"2\">Mission ''a &lt; b &amp; c &gt; d'' finished.</text></binding></visual></toast>"},
           Case{"it's &amp;", "",
                "<toast><visual><binding template=\"ToastText02\"><text id=\"1\">it''s &amp;amp;</text><text "
                "id=\"2\"></text></binding></visual></toast>"},
       }) {
    auto script = toast_script(c.title, c.body);
    // `close` begins with the quote that ends the string; its longer tail keeps a quote within the
    // text from passing for the end.
    const std::string open = "$xml.LoadXml('", close = "'); $toast = ";
    auto at = script.find(open);
    ASSERT_NE(at, std::string::npos);
    auto end = script.find(close, at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(script.substr(at + open.size(), end - at - open.size()), c.xml);
    EXPECT_TRUE(script.starts_with("[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "));
    EXPECT_TRUE(script.ends_with("::CreateToastNotifier('Varnel').Show($toast);"));
  }
}

// PATH is cut down to one folder that starts out empty, so a notify-send installed on the machine
// is not found and only a script written by `program` can run.
class DesktopNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.path() / "bin";
    fs::create_directories(bin);
    env.set("PATH", bin.string());
  }
  // The interpreter is named by its full path, as PATH no longer leads to it. Scripts have to make
  // do with what the shell has built in, such as printf and echo.
  void program(const std::string& script) {
    std::ofstream(bin / "notify-send") << "#!/bin/sh\n" << script;
    fs::permissions(bin / "notify-send", fs::perms::owner_all);
  }
  // A missing file reads as an empty string, so a program that never ran shows up as a failed
  // comparison.
  std::string seen() {
    std::ifstream in(home.path() / "seen");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  varnel::testing::TempHome home;
  varnel::testing::ScopedEnv env;
  fs::path bin;
};

TEST_F(DesktopNotify, TheDesktopsProgramShowsTheTextsAsTheyAre) {
  program("printf '%s\\n' \"$@\" > '" + (home.path() / "seen").string() + "'\n");
  EXPECT_EQ(show_toast_notification("-Task Completed", "Mission 'x; $(touch y)' finished."), std::nullopt);
  // One argument per line. The -- ends the options, so a title starting with a dash is still taken
  // as text, and $(...) arrives unexpanded.
  EXPECT_EQ(seen(), "--app-name=Varnel\n--\n-Task Completed\nMission 'x; $(touch y)' finished.\n");
  EXPECT_FALSE(fs::exists(home.path() / "y"));
}

TEST_F(DesktopNotify, NothingWhereTheProgramIsMissingOrFails) {
  // No script has been written yet, so this is the case of the missing program.
  EXPECT_EQ(show_toast_notification("Task Completed", "Mission 'm' finished."), std::nullopt);
  // What the program writes to stderr becomes the reason in the log line; the caller still gets no
  // error.
  program("echo 'no notification daemon' >&2\nexit 3\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(show_toast_notification("Task Completed", "Mission 'm' finished."), std::nullopt);
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[VR-Notify] toast failed: no notification daemon\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace varnel::platform
