/*
 * Counts, removes, rotates and compresses PDF pages through libqpdf, behind a table of plain
 * functions. Each operation loads the document afresh from the caller's descriptor, and those that
 * change it finish by writing a new file through one shared save step. No state is kept between
 * calls. Failures travel as values that record whether opening or writing went wrong.
 */
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "media/loaded/pdf_engine_table.hpp"
#include "platform/module_api.hpp"

namespace varnel::media {

namespace {

using Step = PdfFailure::Step;

// Loads a whole document; the library's own text on failure.
PdfResult<std::unique_ptr<QPDF>> load(const PdfInput& in) {
  auto doc = std::make_unique<QPDF>();
  doc->setSuppressWarnings(true);
  // An open file description of its own: the library seeks in it as it reads.
  std::FILE* f = std::fopen(("/proc/self/fd/" + std::to_string(in.fd)).c_str(), "rb");
  if (!f) return std::unexpected(PdfFailure{Step::Open, in.name + ": " + std::strerror(errno)});
  try {
    // The `true` hands `f` to the QPDF object, which closes it; qpdf fetches objects as they are
    // needed, so the file stays open while the document is in use.
    doc->processFile(in.name.c_str(), f, true);
  } catch (const std::exception& e) {
    return std::unexpected(PdfFailure{Step::Open, e.what()});
  }
  return doc;
}

PdfResult<void> save(QPDF& doc, const std::string& out, bool compress = false) {
  try {
    QPDFWriter w(doc, out.c_str());
    if (compress) {
      w.setStreamDataMode(qpdf_s_compress);
      w.setCompressStreams(true);
    }
    w.write();
  } catch (const std::exception& e) {
    return std::unexpected(PdfFailure{Step::Write, e.what()});
  }
  return {};
}

PdfResult<std::size_t> page_count(const PdfInput& in) {
  auto doc = load(in);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return (*doc)->getAllPages().size();
}

PdfResult<void> write_without(const PdfInput& in, const std::vector<std::uint32_t>& remove, const std::string& out) {
  auto doc = load(in);
  if (!doc) return std::unexpected(std::move(doc.error()));
  QPDFPageDocumentHelper helper(**doc);
  auto list = helper.getAllPages();
  try {
    // The list is taken once, so numbers keep meaning the original positions: removing 2 and then
    // 3 drops list[1] and list[2]. Numbers outside 1 to the page count are skipped.
    for (auto page : remove)
      if (page >= 1 && page <= list.size()) helper.removePage(list[page - 1]);
  } catch (const std::exception& e) {
    return std::unexpected(PdfFailure{Step::Write, e.what()});
  }
  return save(**doc, out);
}

PdfResult<void> write_rotated(const PdfInput& in, std::int32_t degrees, const std::string& out) {
  auto doc = load(in);
  if (!doc) return std::unexpected(std::move(doc.error()));
  for (auto& page : QPDFPageDocumentHelper(**doc).getAllPages()) {
    QPDFObjectHandle dict = page.getObjectHandle();
    if (!dict.isDictionary()) continue;
    std::int32_t current = 0;
    if (auto r = dict.getKey("/Rotate"); r.isInteger())
      current = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.getIntValue()));
    // The 64-bit sum cannot overflow, and `%` keeps the sign: 0 turned by -90 gives -90, which
    // becomes 270. The stored value is thus 0 to 359.
    std::int64_t v = (static_cast<std::int64_t>(current) + degrees) % 360;
    if (v < 0) v += 360;
    dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(v));
  }
  return save(**doc, out);
}

PdfResult<void> write_compressed(const PdfInput& in, const std::string& out) {
  auto doc = load(in);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return save(**doc, out, true);
}

const PdfEngineTable kTable{.page_count = page_count,
                            .write_without = write_without,
                            .write_rotated = write_rotated,
                            .write_compressed = write_compressed};

}  // namespace

}  // namespace varnel::media

VARNEL_MODULE_API(varnel::media::kTable)
