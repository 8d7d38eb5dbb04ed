#include "core/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace varnel::log {
namespace {
std::mutex g_out;
void write(FILE* f, std::string_view text) {
  // The line and its end in one write: standard error has no buffer, and two writes
  // would cost two system calls per line.
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text).push_back('\n');
  std::lock_guard lk(g_out);
  std::fwrite(out.data(), 1, out.size(), f);
  std::fflush(f);
}
}  // namespace

void line(std::string_view text) { write(stdout, text); }
void err_line(std::string_view text) { write(stderr, text); }

}  // namespace varnel::log
