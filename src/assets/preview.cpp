/*
 * Makes previews of office documents by converting them into a work directory and returning the
 * result as text, either an HTML page or a PDF data URL. Both ways run the converter through one
 * helper that waits for a pooled task, then read the output file whole into memory. Errors of the
 * task itself are passed on unchanged, while errors of the converter get a lead-in. The last two
 * functions only return a fixed refusal.
 */
#include "assets/preview.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>

#include "assets/convert.hpp"
#include "assets/convert_workdir.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "platform/runtime.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;

namespace {

// Leaves the body element open; preview_page appends the converted markup as it stands and then
// the closing tags.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{font-family:-apple-system,sans-serif;padding:40px;"
    "max-width:800px;margin:0 auto;background:#0a0a0a;color:#e0e0e0;line-height:1.6}img{max-width:100%}table{border-"
    "collapse:collapse;width:100%}td,th{border:1px solid #333;padding:8px}a{color:#ef4444}</style></head><body>";
constexpr std::string_view kNoConverter =
    "No converter available. Install LibreOffice (or Microsoft Office on Windows). ";

std::string os_error_text(int e) { return fmt::format("{} (os error {})", strerrordesc_np(e), e); }

// The conversion on a thread of its own, under a child of the caller's token, so the
// command's worker is not the one that waits on LibreOffice.
Status run_conversion(std::function<Status()> job) {
  // Stands as the outcome if the job never gets to set one.
  Status result = fail("task produced no result");
  auto handle = platform::spawn_pooled_task("convert", platform::current_token().child(),
                                            [&](const platform::CancelToken&) { result = job(); });
  // The task writes to result and calls job by reference, so this function must not return before
  // the join.
  handle.join();
  if (auto why = handle.failure()) return fail(fmt::format("convert join error: {}", *why));
  // Tested before the result is used, so a cancelled conversion is reported as cancelled even if
  // the job had finished.
  if (handle.token().cancelled()) return fail("convert join error: task was cancelled");
  return result;
}

Result<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(os_error_text(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(os_error_text(errno));
  return bytes;
}

}  // namespace

std::string preview_page(std::string_view converted_html) {
  std::string out(kPageHead);
  out += converted_html;
  out += "</body></html>";
  return out;
}

Result<std::string> convert_doc_to_html(const std::string& path) {
  auto work = WorkDir::make("varnel_convert_lo");
  if (!work) return fail(work.error());
  const fs::path output = work->path() / "output.html";
  auto converted = run_conversion([&] { return convert_doc_to_html_file(path, output.string()); });
  if (!converted) {
    // The prefix written by run_conversion is the only mark that tells a task error from a
    // converter error, so its text must stay the same there and in both callers.
    if (converted.error().starts_with("convert join error: ")) return fail(converted.error());
    return fail(fmt::format("Document-to-HTML failed: {}", converted.error()));
  }
  VR_TRY(html, read_bytes(output));
  // The page head declares UTF-8, so converter output in another encoding is refused instead of
  // being shown garbled.
  if (!utf8::valid(html)) return fail("stream did not contain valid UTF-8");
  return preview_page(html);
}

Result<std::string> convert_slides_to_pdf(const std::string& path) {
  auto work = WorkDir::make("varnel_slides");
  if (!work) return fail(work.error());
  const fs::path pdf = work->path() / "varnel_slides.pdf";
  auto converted = run_conversion([&] { return convert_to_pdf_file(path, pdf.string()); });
  if (!converted) {
    if (converted.error().starts_with("convert join error: ")) return fail(converted.error());
    return fail(std::string(kNoConverter) + converted.error());
  }
  std::error_code ec;
  // A conversion can report success and still leave no file; that case gets the advice alone, as
  // there is no converter error to add.
  if (!fs::exists(pdf, ec)) return fail(std::string(kNoConverter));
  VR_TRY(bytes, read_bytes(pdf));
  // Base64 turns every 3 bytes into 4 characters, so a 3 MB PDF becomes about 4 MB of text, held
  // in memory beside the bytes.
  return "data:application/pdf;base64," + base64_encode(bytes);
}

// The path is not looked at, so a missing file gets this same message.
Result<std::string> quicklook_preview(const std::string&) {
  return fail(
      "File preview via Quick Look is only available on macOS. Open the file externally or use a text/PDF viewer.");
}

Result<std::string> export_slides_as_images(const std::string&) {
  return fail(
      "Slide image export requires macOS Keynote. On Windows/Linux convert the deck to PDF (LibreOffice / Office COM) "
      "and open the PDF for review.");
}

}  // namespace varnel::assets
