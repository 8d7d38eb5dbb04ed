// The small XML parts of office packages (sheet lists, relationships, styles), parsed
// with document type declarations refused and no entity of the document's own: a tree
// over the part's own bytes, kept with them. Local names drop the namespace prefix. The
// large parts stream instead (documents_xml_stream.hpp). One part per value; any thread.
#pragma once
#include <pugixml.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::assets {

class XmlPart {
 public:
  // Takes the part's UTF-8 text; fails with the reader's text on broken XML or a doctype.
  static Result<XmlPart> parse(std::string text);
  XmlPart(XmlPart&&) noexcept = default;
  XmlPart& operator=(XmlPart&&) noexcept = default;
  pugi::xml_node root() const { return doc_->document_element(); }
  pugi::xml_node document() const { return *doc_; }

 private:
  XmlPart() = default;
  std::unique_ptr<std::string> text_;  // the tree points into it (also past a move)
  std::unique_ptr<pugi::xml_document> doc_;
};

// "w:t" gives "t".
std::string_view local_name(pugi::xml_node n);
std::string_view local_name(pugi::xml_attribute a);
// The attribute whose local name is `name`, whatever its prefix.
pugi::xml_attribute attribute(pugi::xml_node n, std::string_view name);
// The first child element with that local name.
pugi::xml_node child(pugi::xml_node n, std::string_view name);
// An element has text when its first child is character data; the text runs over the
// character data (text and CDATA) that starts the element. False when it has none.
bool element_text(pugi::xml_node n, std::string& out);

// Visits every node in document order, from the root, without recursion.
template <class F>
void walk(pugi::xml_node start, F&& f) {
  pugi::xml_node n = start;
  while (n) {
    f(n);
    if (pugi::xml_node c = n.first_child()) {
      n = c;
      continue;
    }
    while (n && n != start && !n.next_sibling()) n = n.parent();
    if (!n || n == start) break;
    n = n.next_sibling();
  }
}

}  // namespace varnel::assets
