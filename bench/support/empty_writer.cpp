// The floor of a start-up: a program that does nothing but write ~/.varnel/bridge.json as
// the app does (a temporary file renamed into place), then waits to be ended.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  const char* home = std::getenv("HOME");
  if (!home) return 1;
  const std::string path = std::string(home) + "/.varnel/bridge.json";
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const char text[] = "{\"port\": 0, \"token\": \"\"}";
  if (::write(fd, text, sizeof text - 1) < 0) return 1;
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return 1;
  ::pause();
  return 0;
}
