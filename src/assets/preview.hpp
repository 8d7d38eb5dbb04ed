// The document preview commands' bodies: a word-processing document as an HTML page and
// a deck as a PDF data URL, each converted in a fresh private folder of its own (removed
// afterwards) on a thread of its own that the caller waits for; Quick Look and Keynote
// previews answer their fixed texts. Any thread; calls share nothing.
#pragma once
#include <string>

#include "core/result.hpp"

namespace varnel::assets {

Result<std::string> convert_doc_to_html(const std::string& path);
Result<std::string> convert_slides_to_pdf(const std::string& path);
Result<std::string> quicklook_preview(const std::string& path);
Result<std::string> export_slides_as_images(const std::string& path);

// The page around the converted document.
std::string preview_page(std::string_view converted_html);

}  // namespace varnel::assets
