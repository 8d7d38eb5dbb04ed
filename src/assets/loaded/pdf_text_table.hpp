// The table of the PDF text module (libvarnel_pdf_text.so), which holds the code that
// needs poppler; assets/pdf_text.cpp loads it on the first PDF.
#pragma once
#include <cstddef>
#include <string>

#include "core/result.hpp"

namespace varnel::assets {

struct PdfTextTable {
  std::size_t size = sizeof(PdfTextTable);
  Result<std::string> (*parse)(const std::string& path) = nullptr;
};

}  // namespace varnel::assets
