#include "assets/loaded/pdf_text_table.hpp"

#include <fcntl.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "platform/module_api.hpp"

namespace varnel::assets {

namespace {

// poppler reports damage it recovers from on stderr; the call's outcome says enough.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

Result<std::string> parse(const std::string& path) {
  quiet_poppler();
  // poppler tells no reason for a file it cannot open; the system's text is the reason then.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{} (os error {})", strerrordesc_np(errno), errno));
  ::close(fd);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) return fail("PDF document could not be read (damaged or not a PDF)");
  if (doc->is_locked()) return fail("PDF document is encrypted");
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) {
      auto bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      out.append(bytes.data(), bytes.size());  // poppler ends each page with a form feed
    }
  }
  return out;
}

const PdfTextTable kTable{.parse = parse};

}  // namespace

}  // namespace varnel::assets

VARNEL_MODULE_API(varnel::assets::kTable)
