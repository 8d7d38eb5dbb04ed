#include "assets/pdf_text.hpp"

#include <fmt/format.h>

#include "assets/loaded/pdf_text_table.hpp"
#include "platform/loaded_module.hpp"
#include "platform/regular_file.hpp"

namespace varnel::assets {

Result<std::string> parse_pdf(const std::string& path) {
  auto module = platform::loaded_module<PdfTextTable>("pdf_text");
  if (!module) return fail("PDF support cannot be loaded: " + module.error());
  // The extractor opens by name: it is given the file judged here, not whatever the path
  // names by the time it opens it.
  VR_TRY(file, platform::open_regular_file(path));
  return (*module)->parse(fmt::format("/proc/self/fd/{}", file.fd.get()));
}

}  // namespace varnel::assets
