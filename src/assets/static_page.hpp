// The two file tests of a static page on disk: which extensions a posted page may carry
// beside it, and where a page's reference leads when it stays inside the page's folder.
// Pure apart from reading the file system; never fail.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace varnel::assets {

// `ext` without the dot, already lower-cased.
bool is_static_page_ext(std::string_view ext);
// The canonical path of the regular file `reference` names relative to `folder`, when it
// lies inside the canonical folder; none for an empty or rooted reference.
std::optional<std::filesystem::path> resolve_page_local_file(const std::filesystem::path& folder,
                                                             std::string_view reference);

}  // namespace varnel::assets
