// Desktop notifications: one short message (title and body) through the desktop's own
// notification service. Best effort: where no service program is installed nothing is
// shown, and no caller fails because of it.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace varnel::platform {

// The program that shows a notification and its arguments, for this platform's build:
// notify-send (libnotify) on Linux; PowerShell's toast script on Windows.
struct NotifyCommand {
  std::string program;
  std::vector<std::string> arguments;
};
NotifyCommand notify_command(const std::string& title, const std::string& body);

// The toast script of the Windows build: both texts escaped for XML, then for the
// single-quoted string the XML sits in.
std::string toast_script(const std::string& title, const std::string& body);

// Shows the notification; nothing, or "notify failed: {}" when the program is installed
// but cannot be started. A program that fails is logged ("[VR-Notify] toast failed: {}").
std::optional<std::string> show_toast_notification(const std::string& title, const std::string& body);

}  // namespace varnel::platform
