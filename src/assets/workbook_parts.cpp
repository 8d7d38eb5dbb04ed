#include "assets/workbook_parts.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace varnel::assets {

namespace {

// "worksheets/sheet1.xml" under the base folder, "../x" above it, "/xl/…" from the top.
std::string part_path(std::string_view base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string dir(base);
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    if (!dir.empty()) dir.pop_back();
    auto slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  }
  return dir + std::string(target);
}

}  // namespace

Result<XmlPart> xml_entry(const Package& pkg, std::string_view name) {
  // The parts read as a tree are the small ones (sheet list, relationships, styles); one
  // that inflates past this would be a tree many times its size.
  VR_TRY(bytes, pkg.read(name, kMaxTreePart, fmt::format("{}: the part is larger than 4 MiB", name)));
  if (!utf8::valid(bytes)) return fail("stream did not contain valid UTF-8");
  return XmlPart::parse(std::move(bytes));
}

Result<Relationships> read_relationships(const Package& pkg, std::string_view rels, std::string_view base) {
  Relationships out;
  if (!pkg.has(rels)) return out;
  VR_TRY(part, xml_entry(pkg, rels));
  for (auto r = part.root().first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element) continue;
    std::string target = part_path(base, attribute(r, "Target").value());
    std::string_view type = attribute(r, "Type").value();
    if (type.ends_with("/sharedStrings")) out.shared_strings = target;
    if (type.ends_with("/styles")) out.styles = target;
    out.targets[attribute(r, "Id").value()] = std::move(target);
  }
  return out;
}

}  // namespace varnel::assets
