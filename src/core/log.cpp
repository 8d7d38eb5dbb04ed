#include "core/log.hpp"

#include <cstdio>
#include <mutex>

namespace varnel::log {
namespace {
std::mutex g_out;
void write(FILE* f, std::string_view text) {
  std::lock_guard lk(g_out);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

void line(std::string_view text) { write(stdout, text); }
void err_line(std::string_view text) { write(stderr, text); }

}  // namespace varnel::log
