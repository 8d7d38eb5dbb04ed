/*
 * Shows a desktop notification by running the platform's own notifier program. notify_command
 * chooses the program and its arguments, with toast_script building the PowerShell text on
 * Windows, and show_toast_notification runs it once it is known to be installed. Only a failure to
 * run the program reaches the caller as text.
 */
#include "platform/notify.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/html_text.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace varnel::platform {

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again: "'" becomes "''" and the loop moves on. `from` must not be empty, or the search
// would match at every step.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The order matches the nesting: the text is escaped for the XML first, then any apostrophe left
// is doubled, which PowerShell reads as one apostrophe inside a single-quoted string.
std::string toast_text(const std::string& text) { return replace_all(html_escape(text), "'", "''"); }

// A program name without a slash is looked up on PATH, as the process runner does.
bool installed(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry, as in "/usr/bin::/bin", is skipped rather than taken as the current
    // folder.
    if (!dir.empty() && ::access(dir.append("/").append(program).c_str(), X_OK) == 0) return true;
    // Checked after the lookup, so the last entry, which no colon follows, is still tried.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The service answers at once; a hung one must not hold the mission's end.
constexpr std::chrono::seconds kNotifyLimit{10};

}  // namespace

std::string toast_script(const std::string& title, const std::string& body) {
  return "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
         "WindowsRuntime] | Out-Null; [Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
         "ContentType = WindowsRuntime] | Out-Null; $xml = New-Object Windows.Data.Xml.Dom.XmlDocument; $xml.LoadXml('"
         "<toast><visual><binding template=\"ToastText02\"><text id=\"1\">" +
         toast_text(title) + "</text><text id=\"2\">" + toast_text(body) +
         "</text></binding></visual></toast>'); $toast = [Windows.UI.Notifications.ToastNotification]::new($xml); "
         "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Varnel').Show($toast);";
}

NotifyCommand notify_command(const std::string& title, const std::string& body) {
#ifdef _WIN32
  return {"powershell.exe",
          {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", toast_script(title, body)}};
#else
  // "--" keeps a title that begins with a dash from being read as an option.
  return {"notify-send", {"--app-name=Varnel", "--", title, body}};
#endif
}

std::optional<std::string> show_toast_notification(const std::string& title, const std::string& body) {
  auto cmd = notify_command(title, body);
  // A missing notifier returns the same empty result as a shown notification, so callers cannot
  // tell the two apart.
  if (!installed(cmd.program)) return std::nullopt;
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.arguments.begin(), cmd.arguments.end());
  RunOptions opts;
  opts.time_limit = kNotifyLimit;
  opts.stdout_cap = opts.stderr_cap = 64 * 1024;
  auto run = run_process(Command::program(std::move(argv)), opts);
  if (!run) return "notify failed: " + run.error();
  // The program did run, so its failure goes to the log alone and the caller gets no error.
  if (!run->success()) log::info("[VR-Notify] toast failed: {}", utf8::lossy(run->stderr_text));
  return std::nullopt;
}

}  // namespace varnel::platform
