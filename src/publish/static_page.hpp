// A page on disk made ready for posting: the page itself when it refers to no local
// file, else one archive of the page (as index.html) and the local files it and its
// style sheets refer to, in the private temporary folder. Synchronous; no state.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::publish {

inline constexpr std::size_t kMaxPageFiles = 79;
inline constexpr std::uint64_t kMaxPageBytes = 26'214'400;

struct StaticPagePackage {
  std::string kind;  // "html" or "zip"
  std::string path;
};
VARNEL_RECORD(StaticPagePackage, field("kind", &T::kind), field("path", &T::path))

std::vector<std::string> extract_page_refs(std::string_view text);
bool is_non_local_ref(std::string_view ref);
// (entry name, source file); a later entry of a name already written is left out.
Status write_page_zip(const std::filesystem::path& archive,
                      const std::vector<std::pair<std::string, std::filesystem::path>>& entries);
Result<StaticPagePackage> publish_static_page(const std::string& html_path);

}  // namespace varnel::publish
