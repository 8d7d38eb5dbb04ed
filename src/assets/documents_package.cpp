#include "assets/documents_package.hpp"

#include <limits>

#include "assets/documents.hpp"
#include "assets/zip.hpp"
#include "core/utf8.hpp"

namespace varnel::assets {

namespace {

Result<std::string> utf8_entry(const Package& pkg, std::string_view name) {
  VR_TRY(bytes, pkg.read(name));
  if (!utf8::valid(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace

struct Package::Impl {
  zip::Reader reader;
  std::vector<std::string> names;
};

Package::Package(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Result<Package> Package::open(const std::string& path) {
  VR_TRY(reader, zip::Reader::open(path));
  auto impl = std::make_unique<Impl>(Impl{std::move(reader), {}});
  impl->names.reserve(impl->reader.entries().size());
  for (const auto& e : impl->reader.entries()) impl->names.push_back(e.name);
  return Package(std::move(impl));
}

const std::vector<std::string>& Package::names() const { return impl_->names; }

bool Package::has(std::string_view name) const { return impl_->reader.find(name) != nullptr; }

Result<std::string> Package::read(std::string_view name) const {
  // Parts are read whole; the archive's own checks bound what a damaged entry gives.
  return impl_->reader.read_to_string(name, std::numeric_limits<std::size_t>::max(), zip::kLargeFile);
}

Result<std::string> parse_pptx(const std::string& path) {
  VR_TRY(pkg, Package::open(path));
  std::string out;
  for (const auto& name : collect_pptx_slide_paths(pkg.names())) {
    if (!pkg.has(name)) continue;
    VR_TRY(xml, utf8_entry(pkg, name));
    VR_TRY(text, slide_xml_text(std::move(xml)));
    out += "\n--- Slide ";
    out += name;
    out += " ---\n";
    out += text;
    out += '\n';
  }
  if (out.empty()) return fail("No text found in PPTX or invalid format");
  return out;
}

Result<std::string> parse_word(const std::string& path) {
  VR_TRY(pkg, Package::open(path));
  if (!pkg.has("word/document.xml")) return fail("Not a valid DOCX file (missing word/document.xml)");
  VR_TRY(xml, utf8_entry(pkg, "word/document.xml"));
  return word_xml_text(std::move(xml));
}

}  // namespace varnel::assets
