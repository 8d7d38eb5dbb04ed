// The workspace scans' walk: folders at most three levels below the start, a folder
// `skip` names left out, each file `take` accepts collected in walk order. A folder that
// cannot be read ends the scan of that folder quietly. Any thread; no state.
#pragma once
#include <filesystem>
#include <vector>

namespace varnel::web {

template <class Skip, class Take>
void walk_bounded(const std::filesystem::path& dir, int depth, const Skip& skip, const Take& take,
                  std::vector<std::filesystem::path>& out) {
  if (depth > 3) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& p = it->path();
    std::error_code tec;
    if (it->is_directory(tec)) {
      if (!skip(p.filename().string())) walk_bounded(p, depth + 1, skip, take, out);
    } else if (take(p)) {
      out.push_back(p);
    }
  }
}

}  // namespace varnel::web
