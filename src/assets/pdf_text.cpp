#include "assets/pdf_text.hpp"

#include "assets/loaded/pdf_text_table.hpp"
#include "platform/loaded_module.hpp"

namespace varnel::assets {

Result<std::string> parse_pdf(const std::string& path) {
  auto module = platform::loaded_module<PdfTextTable>("pdf_text");
  if (!module) return fail("PDF support cannot be loaded: " + module.error());
  return (*module)->parse(path);
}

}  // namespace varnel::assets
