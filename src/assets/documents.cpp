#include "assets/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>

#include "assets/documents_xml.hpp"
#include "assets/orderings.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace varnel::assets {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string os_error_text(int e) { return fmt::format("{} (os error {})", strerrordesc_np(e), e); }

// Reads until `buf` is full or the file ends: one read() may return less than asked.
Result<std::size_t> read_full(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  platform::UniqueFd guard(fd);
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    out.resize(std::max<std::size_t>(out.capacity(), got + 65536));
    VR_TRY(n, read_full(fd, out.data() + got, out.size() - got));
    got += n;
    if (got < out.size()) break;
  }
  out.resize(got);
  return out;
}

}  // namespace

std::vector<std::string> collect_pptx_slide_paths(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.starts_with("ppt/slides/slide") && n.ends_with(".xml")) out.push_back(n);
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return slide_path_is_less(a, b); });
  return out;
}

Result<std::string> slide_xml_text(std::string xml) {
  VR_TRY(part, XmlPart::parse(std::move(xml)));
  std::string out;
  walk(part.document(), [&](pugi::xml_node n) {
    if (n.type() != pugi::node_element || local_name(n) != "t") return;
    if (element_text(n, out)) out += ' ';
  });
  return out;
}

Result<std::string> word_xml_text(std::string xml) {
  VR_TRY(part, XmlPart::parse(std::move(xml)));
  std::string out;
  walk(part.document(), [&](pugi::xml_node n) {
    if (n.type() != pugi::node_element) return;
    std::string_view name = local_name(n);
    if (name == "t")
      element_text(n, out);
    else if (name == "p")
      out += '\n';
  });
  return out;
}

std::string text_cap_note(std::uint64_t size) {
  // One decimal with ties to even: the tenths are an exact fraction of 2^20 here, so the
  // tie test is exact in integers.
  const std::uint64_t tenths_num = size * 10;
  std::uint64_t q = tenths_num / 1048576, r = tenths_num % 1048576;
  if (r * 2 > 1048576 || (r * 2 == 1048576 && (q & 1))) ++q;
  return fmt::format("\n\n[\u26A0\uFE0F File is {}.{} MB \u2014 only the first 20 MB is shown to protect memory. Open it in "
                     "a dedicated viewer to see the rest.]",
                     q / 10, q % 10);
}

Result<std::string> parse_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kTextFileCap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    platform::UniqueFd guard(fd);
    std::string buf(kTextFileCap, '\0');
    VR_TRY(n, read_full(fd, buf.data(), buf.size()));
    buf.resize(n);
    return utf8::lossy(buf) + text_cap_note(static_cast<std::uint64_t>(st.st_size));
  }
  VR_TRY(text, read_whole(path));
  if (!utf8::valid(text)) return fail(std::string(kNotUtf8));
  return text;
}

}  // namespace varnel::assets
