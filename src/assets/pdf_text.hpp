// The text of a PDF document, all pages in order, as poppler lays out each page in
// reading order; pages are separated by a form feed, as pdftotext writes them. Any thread.
#pragma once
#include <string>

#include "core/result.hpp"

namespace varnel::assets {

Result<std::string> parse_pdf(const std::string& path);

}  // namespace varnel::assets
