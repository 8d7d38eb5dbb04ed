/*
 * Wraps an opened ZIP archive as a package of named entries, and reads the text of slide decks and
 * word-processing documents through it. Both parsers follow one path: open the package, stream an
 * XML part through a RunText handler, and let that handler append to a CappedText, whose take()
 * returns the result. A deck repeats the streaming step for each slide entry in slide order, while
 * a document has one fixed part.
 */
#include "assets/documents_package.hpp"

#include <limits>

#include "assets/documents.hpp"
#include "assets/documents_xml_stream.hpp"
#include "assets/zip.hpp"
#include "core/utf8.hpp"
#include "platform/regular_file.hpp"

namespace varnel::assets {

struct Package::Impl {
  zip::Reader reader;
  std::vector<std::string> names;
  std::uint64_t file_size = 0;
};

Package::Package(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
// Defaulted in this file, where Impl is complete: the header only declares Impl, and unique_ptr
// cannot delete an incomplete type.
Package::~Package() = default;

Result<Package> Package::open(const std::string& path) {
  VR_TRY(file, platform::open_regular_file(path));
  VR_TRY(reader, zip::Reader::open(std::move(file.fd), file.size));
  auto impl = std::make_unique<Impl>(Impl{std::move(reader), {}, file.size});
  impl->names.reserve(impl->reader.entries().size());
  for (const auto& e : impl->reader.entries()) impl->names.push_back(e.name);
  return Package(std::move(impl));
}

const std::vector<std::string>& Package::names() const { return impl_->names; }

std::uint64_t Package::file_size() const { return impl_->file_size; }

bool Package::has(std::string_view name) const { return impl_->reader.find(name) != nullptr; }

Result<std::string> Package::read(std::string_view name) const {
  // Parts are read whole; the archive's own checks bound what a damaged entry gives.
  return impl_->reader.read_to_string(name, std::numeric_limits<std::size_t>::max(), zip::kLargeFile);
}

Result<std::string> Package::read(std::string_view name, std::size_t cap, std::string_view too_large) const {
  return impl_->reader.read_to_string(name, cap, too_large);
}

Status Package::stream(std::string_view name, const std::function<Status(std::string_view)>& sink) const {
  const zip::Entry* e = impl_->reader.find(name);
  if (!e) return fail(std::string(zip::kFileNotFound));
  return impl_->reader.read(*e, sink);
}

Result<std::string> parse_pptx(const std::string& path) {
  VR_TRY(pkg, Package::open(path));
  CappedText out;
  for (const auto& name : collect_pptx_slide_paths(pkg.names())) {
    if (!pkg.has(name)) continue;
    if (!out.append("\n--- Slide ") || !out.append(name) || !out.append(" ---\n")) break;
    RunText runs(out, false);
    // A full text makes the handler stop, which counts as success here; the append below then
    // returns false and ends the loop, so no later slide is inflated.
    VR_CHECK(stream_xml_entry(pkg, name, runs));
    if (!out.append('\n')) break;
  }
  // A slide's heading is written before its text, so this is empty only when no slide entry was
  // found; a deck of wordless slides still succeeds.
  if (out.empty()) return fail("No text found in PPTX or invalid format");
  return std::move(out).take();
}

Result<std::string> parse_word(const std::string& path) {
  VR_TRY(pkg, Package::open(path));
  if (!pkg.has("word/document.xml")) return fail("Not a valid DOCX file (missing word/document.xml)");
  CappedText out;
  RunText runs(out, true);
  VR_CHECK(stream_xml_entry(pkg, "word/document.xml", runs));
  return std::move(out).take();
}

}  // namespace varnel::assets
