// The table of the PDF engine module (libvarnel_pdf_engine.so), which holds the code that
// needs libqpdf; media/pdf_tools.cpp loads it on the first document it opens itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace varnel::media {

// Where a call failed, with the library's own text: the caller words each step its way.
struct PdfFailure {
  enum class Step : std::uint8_t { Open, Write } step = Step::Open;
  std::string what;
};
template <class T>
using PdfResult = std::expected<T, PdfFailure>;

// A document to read: the open descriptor it is read from (the engine reads its own open
// of /proc/self/fd/N, the same file) and the name its messages give it.
struct PdfInput {
  int fd = -1;
  std::string name;
};

struct PdfEngineTable {
  std::size_t size = sizeof(PdfEngineTable);
  PdfResult<std::size_t> (*page_count)(const PdfInput& in) = nullptr;
  // The document without the pages numbered in `remove` (from 1), written to `out`.
  PdfResult<void> (*write_without)(const PdfInput& in, const std::vector<std::uint32_t>& remove,
                                   const std::string& out) = nullptr;
  // Every page turned by `degrees` more (a multiple of 90), written to `out`.
  PdfResult<void> (*write_rotated)(const PdfInput& in, std::int32_t degrees, const std::string& out) = nullptr;
  PdfResult<void> (*write_compressed)(const PdfInput& in, const std::string& out) = nullptr;
};

}  // namespace varnel::media
