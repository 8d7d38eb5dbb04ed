/*
 * Registers the document commands, each of which takes one path and replies with a string or an
 * error. One template builds all the handlers, so they differ only in the function they call.
 */
#include "assets/commands_documents.hpp"

#include "assets/documents.hpp"
#include "assets/pdf_text.hpp"
#include "assets/preview.hpp"
#include "assets/workbook.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"

namespace varnel::assets {

namespace {

using ipc::Call;
using ipc::reply;

// Body is a template argument, so the handler captures nothing and each function gets its own
// instantiation. It must take a const std::string& and return Result<std::string>.
template <Result<std::string> (*Body)(const std::string&)>
ipc::Handler path_command() {
  return [](Call& c) { return reply(Body(c.params<ipc::common::PathParams>().value)); };
}

Result<std::string> parse_excel(const std::string& path) { return workbook_file_text(path); }

}  // namespace

void register_document_commands(ipc::Dispatcher& d) {
  d.async("parse_excel", path_command<parse_excel>());
  d.async("parse_pdf", path_command<parse_pdf>());
  d.async("parse_pptx", path_command<parse_pptx>());
  d.async("parse_word", path_command<parse_word>());
  d.async("parse_text", path_command<parse_text>());
  d.async("convert_doc_to_html", path_command<convert_doc_to_html>());
  d.async("convert_slides_to_pdf", path_command<convert_slides_to_pdf>());
  d.async("quicklook_preview", path_command<quicklook_preview>());
  d.async("export_slides_as_images", path_command<export_slides_as_images>());
}

}  // namespace varnel::assets
