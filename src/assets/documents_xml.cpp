/*
 * Parses a small XML part into a pugixml tree and offers lookups on it that ignore namespace
 * prefixes. XmlPart keeps the text and the tree together, because the nodes refer to the text's
 * bytes. The lookups return an empty handle when nothing matches, which tests as false.
 */
#include "assets/documents_xml.hpp"

#include <fmt/format.h>

#include <memory>

namespace varnel::assets {

namespace {

// Whitespace-only text, comments and instructions stay nodes, so "first child is
// character data" reads the part as written; document types are kept to be refused.
constexpr unsigned kParseFlags =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;

bool is_text(pugi::xml_node n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

}  // namespace

Result<XmlPart> XmlPart::parse(std::string text) {
  XmlPart part;
  // In-place parsing leaves the nodes pointing into this buffer. The string sits on the heap so
  // that moving the XmlPart moves only a pointer; a short string held directly would change
  // address and leave the tree dangling.
  part.text_ = std::make_unique<std::string>(std::move(text));
  part.doc_ = std::make_unique<pugi::xml_document>();
  auto r = part.doc_->load_buffer_inplace(part.text_->data(), part.text_->size(), kParseFlags, pugi::encoding_utf8);
  if (!r) return fail(fmt::format("{} at offset {}", r.description(), r.offset));
  // parse_doctype keeps a declaration as a top-level node, so looking through the document's
  // direct children is enough to find it.
  for (pugi::xml_node n = part.doc_->first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype) return fail("document type declarations are not allowed");
  if (!part.doc_->document_element()) return fail("No document element found");
  return part;
}

std::string_view local_name(pugi::xml_node n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view local_name(pugi::xml_attribute a) {
  std::string_view name = a.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_attribute attribute(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
    if (local_name(a) == name) return a;
  return {};
}

pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

// Appends to `out` without clearing it. For <t>a<![CDATA[b]]><x/>c</t> it adds "ab": the element
// ends the run, and "c" is left out.
bool element_text(pugi::xml_node n, std::string& out) {
  pugi::xml_node c = n.first_child();
  if (!c || !is_text(c)) return false;
  for (; c && is_text(c); c = c.next_sibling()) out += c.value();
  return true;
}

}  // namespace varnel::assets
