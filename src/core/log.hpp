// One tagged line to standard output per event; the only printing path libraries use.
#pragma once
#include <fmt/format.h>
#include <string_view>

namespace varnel::log {

void line(std::string_view text);      // standard output, one line, flushed
void err_line(std::string_view text);  // standard error, one line, flushed

template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  line(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  err_line(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace varnel::log
