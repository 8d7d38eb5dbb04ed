// Reading the parts of an OOXML package that both workbook readers share: an XML part
// as UTF-8 text, and the relationships of a part (id to entry name).
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

#include "assets/documents_package.hpp"
#include "assets/documents_xml.hpp"
#include "core/result.hpp"

namespace varnel::assets {

inline constexpr std::size_t kMaxTreePart = 4u << 20;
// A small XML part as a tree; one past kMaxTreePart fails.
Result<XmlPart> xml_entry(const Package& pkg, std::string_view name);

struct Relationships {
  std::unordered_map<std::string, std::string> targets;  // id to entry name
  std::string shared_strings, styles;                    // entry names by type, when listed
};
// The relationships part `rels` of a part in folder `base` ("xl/"); empty when the
// package has none.
Result<Relationships> read_relationships(const Package& pkg, std::string_view rels, std::string_view base);

}  // namespace varnel::assets
