// Two less-than predicates for stable sorts: the slide parts of a presentation archive
// by slide number, and directory entries by name without regard to letter case. Pure;
// keys are computed afresh at each comparison.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/json.hpp"

namespace varnel::assets {

// The number of "ppt/slides/slide{n}.xml": the text left once every "ppt/slides/slide"
// and then every ".xml" is removed, read as an unsigned 32-bit decimal ("+" allowed);
// 0 when it is not one.
std::uint32_t slide_number(std::string_view path);
bool slide_path_is_less(std::string_view a, std::string_view b);

// By the full Unicode lower case of each entry's "name" string (empty when it has none),
// compared byte for byte.
bool entry_name_is_less(const json& a, const json& b);

}  // namespace varnel::assets
