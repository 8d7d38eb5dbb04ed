/*
 * Inspects, merges, splits, rotates, compresses, encrypts and decrypts PDF files for the media
 * tools. An input is opened once, and that one descriptor is what gets read, either by the
 * loadable engine or by an outside program through its /proc/self/fd name. Outside programs go
 * through run_to, which has them write a staged name and commits it on success, while the engine
 * is handed the final path itself. Rotating and compressing prefer qpdf and fall back to the
 * engine; merging falls back to pdfunite; encrypting and decrypting need qpdf and give it
 * passwords in a SecretFile that must outlive the run.
 */
#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "core/utf8.hpp"
#include "media/loaded/pdf_engine_table.hpp"
#include "media/media_tools.hpp"
#include "platform/files.hpp"
#include "platform/loaded_module.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace varnel::media {

namespace {

const std::vector<std::string_view> kPdf = {"pdf"};

// The input document, opened once: the engine and qpdf read what was judged.
Result<platform::JudgedFile> input_pdf(const fs::path& in) {
  // The name is checked before anything is opened, so a wrong extension is reported even when no
  // such file exists.
  VR_CHECK(require_extension(in, kPdf, "input"));
  return open_input(in, "Input PDF not found: ");
}

// The descriptor is only borrowed from `doc`, so `doc` has to stay alive for as long as the engine
// uses the returned input.
PdfInput engine_input(const platform::JudgedFile& doc, const fs::path& in) { return {doc.fd.get(), in.native()}; }

// Asked for only at the point of use, so a call that qpdf can serve still works when the module
// cannot be loaded.
Result<const PdfEngineTable*> engine() {
  auto module = platform::loaded_module<PdfEngineTable>("pdf_engine");
  if (!module) return fail("PDF support cannot be loaded: " + module.error());
  return *module;
}

// The engine's failure in the words of this tool: an input it cannot read, an output it
// cannot write.
std::string failure_text(const PdfFailure& f, const fs::path& out) {
  // A failure at the Open step is about the input and carries no path; any other step is reported
  // against `out`. Callers that only count pages have no output and pass the input's path there.
  if (f.step == PdfFailure::Step::Open) return "Cannot open PDF: " + f.what;
  return fmt::format("Failed to write {}: {}", path_text(out), f.what);
}

Status written(const PdfResult<void>& r, const fs::path& out) {
  if (!r) return fail(failure_text(r.error(), out));
  return {};
}

// The order matters: the parent folder is dealt with last, so a call refused for naming its own
// input or an existing file never reaches that step.
Status writable_output(const fs::path& out, const Paths& ins, bool overwrite) {
  VR_CHECK(ensure_output_not_input(out, ins));
  VR_CHECK(check_overwrite(out, overwrite));
  return ensure_parent_dir(out);
}

// Runs a program whose last argument is the output, writing a staged name first.
Status run_to(const std::string& program, std::vector<std::string> args, const fs::path& out,
              const std::vector<HandedInput>& inputs, const std::vector<std::string>& redact = {}) {
  // The staged name is appended here, so callers build their arguments without an output and must
  // leave them in a state where the next word is read as the output file. A failed run returns
  // before commit(), and the real name is not taken.
  StagedOutput staged(out);
  args.push_back(staged.path().string());
  VR_CHECK(run_media_program(program, args, redact, inputs));
  return staged.commit();
}

// Passwords reach qpdf through a file of the private temporary folder, read only by this
// user and removed after the run, never through the command line that every local user
// can read.
class SecretFile {
 public:
  static Result<SecretFile> make(const std::vector<std::string>& passwords, std::string_view content) {
    // qpdf reads an argument file one argument per line, so a line break inside a password would
    // end it early and turn the rest into another argument. The check comes before the folder is
    // made, so a refusal leaves nothing to remove.
    for (const auto& l : passwords)
      if (l.find_first_of("\r\n") != std::string::npos) return fail("password must not contain line breaks.");
    VR_TRY(dir, platform::make_private_temp_dir("media-args"));
    // The object owns the folder before the file is written: if the write fails, the early return
    // destroys `f` and the folder goes with it.
    SecretFile f;
    f.dir_ = dir;
    f.path_ = dir / "args";
    VR_CHECK(platform::write_transient_file(f.path_, content, fs::perms::owner_read | fs::perms::owner_write));
    return f;
  }
  // A moved-from path has no guaranteed value, so the source's dir_ is cleared explicitly; the
  // destructor takes an empty dir_ to mean it owns nothing. Without this the source could delete
  // the folder the new object still needs.
  SecretFile(SecretFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) { o.dir_.clear(); }
  ~SecretFile() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  SecretFile() = default;
  fs::path dir_, path_;
};

// The stem becomes part of output file names and of the JSON result, so one that is empty or not
// valid UTF-8 gives way to the default.
std::string stem_or(const fs::path& p, const char* dflt) {
  std::string s = p.stem().string();
  if (s.empty() || !utf8::valid(s)) return dflt;
  return s;
}

// Decimal digits with an optional "+", up to 32 bits.
std::optional<std::uint32_t> page_number(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Ten digits are enough for 4294967295, the largest 32-bit value, and keep the 64-bit sum below
  // from overflowing. Leading zeros count towards the ten: "0000000007" is 7, while the same
  // number with eleven digits is refused. A lone "+" is empty by now and refused too.
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Turns a list such as "3, 1-2," into pages 3, 1, 2, keeping the written order and any repeats.
// Missing or blank text selects every page. Empty items between commas are skipped, but text made
// of nothing else, such as ",", is an error rather than a selection of all. The first bad item
// ends the whole call.
Result<std::vector<std::uint32_t>> selection(const OptText& text, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  std::string_view all = text ? utf8::trim(*text) : std::string_view();
  if (all.empty()) {
    for (std::uint32_t p = 1; p <= count; ++p) out.push_back(p);
    return out;
  }
  auto exists = [&](std::uint32_t p) { return p >= 1 && p <= count; };
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t comma = all.find(',', start);
    if (comma == std::string_view::npos) comma = all.size();
    std::string_view item = utf8::trim(all.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (auto dash = item.find('-'); dash != std::string_view::npos) {
      auto a = page_number(utf8::trim(item.substr(0, dash))), b = page_number(utf8::trim(item.substr(dash + 1)));
      if (!a || !b) return fail(fmt::format("Bad page range: {}", item));
      // Page 0 inside a range is refused here as an invalid range, as is a reversed one like
      // "5-2"; a lone "0" gets past parsing and is reported as not in the document.
      if (*a == 0 || *a > *b) return fail(fmt::format("Invalid page range: {}", item));
      // The counter is 64 bits wide so that it can step past an end of 4294967295, where a 32-bit
      // one would wrap to 0. A huge range costs little: "1-4000000000" on a five-page document
      // stops with an error at page 6.
      for (std::uint64_t p = *a; p <= *b; ++p) {
        if (!exists(static_cast<std::uint32_t>(p))) return fail(fmt::format("Page {} not in document.", p));
        out.push_back(static_cast<std::uint32_t>(p));
      }
    } else {
      auto n = page_number(item);
      if (!n) return fail(fmt::format("Bad page number: {}", item));
      if (!exists(*n)) return fail(fmt::format("Page {} not in document.", *n));
      out.push_back(*n);
    }
  }
  if (out.empty()) return fail("No pages selected.");
  return out;
}

}  // namespace

Result<std::string> pdf_inspect(const fs::path& in) {
  VR_TRY(doc, input_pdf(in));
  VR_TRY(pdf, engine());
  auto counted = pdf->page_count(engine_input(doc, in));
  if (!counted) return fail(failure_text(counted.error(), in));
  const std::size_t pages = *counted;
  return result_text({{"bytes", doc.identity.size}, {"pages", pages}, {"path", path_text(in)}});
}

Result<std::string> pdf_merge(const Paths& ins, const fs::path& out, bool overwrite) {
  if (ins.size() < 2) return fail("pdf_merge requires at least 2 input PDFs.");
  // The opened documents are kept until the function returns, because the handed descriptors and
  // the /proc names in the arguments refer to them. Both vectors follow the order of `ins`, which
  // is also the page order of the result.
  std::vector<platform::JudgedFile> docs;
  for (const auto& in : ins) {
    VR_TRY(doc, input_pdf(in));
    docs.push_back(std::move(doc));
  }
  std::vector<HandedInput> handed;
  handed.reserve(ins.size());
  for (std::size_t i = 0; i < ins.size(); ++i) handed.push_back(handed_input(docs[i], ins[i]));
  VR_CHECK(require_extension(out, kPdf, "output"));
  VR_CHECK(writable_output(out, ins, overwrite));
  std::vector<std::string> args;
  std::string program;
  if (auto qpdf = find_program("qpdf")) {
    program = *qpdf;
    // For two inputs the command becomes `qpdf --empty --pages A 1-z B 1-z -- OUT`: it starts from
    // an empty document and takes all pages of each, "z" being qpdf's word for the last page. The
    // closing "--" ends the page list, so the output that run_to appends is not read as another
    // input.
    args = {"--empty", "--pages"};
    for (const auto& doc : docs) {
      args.push_back(doc.proc_name());
      args.push_back("1-z");
    }
    args.push_back("--");
  } else if (auto unite = find_program("pdfunite")) {
    program = *unite;
    for (const auto& doc : docs) args.push_back(doc.proc_name());
  } else {
    return fail("pdf_merge needs `qpdf` or `pdfunite` on PATH (brew install qpdf / poppler).");
  }
  VR_CHECK(run_to(program, std::move(args), out, handed));
  // The merge has already succeeded here, so counting is best effort: if the engine cannot be
  // loaded or the result cannot be opened or counted, the answer reports 0 pages instead of
  // failing.
  std::size_t pages = 0;
  if (auto pdf = engine(); pdf)
    if (auto merged = platform::open_judged_file(out))
      pages = (*pdf)->page_count(engine_input(*merged, out)).value_or(0);
  json inputs = json::array();
  for (const auto& in : ins) inputs.push_back(path_text(in));
  return result_text({{"inputs", inputs}, {"output", path_text(out)}, {"pages", pages}});
}

// A page number that is not in `pages` removes nothing, and the full list comes back.
std::vector<std::uint32_t> pages_except(const std::vector<std::uint32_t>& pages, std::uint32_t keep) {
  std::vector<std::uint32_t> out;
  out.reserve(pages.size());
  for (auto p : pages)
    if (p != keep) out.push_back(p);
  return out;
}

Result<std::string> pdf_split(const fs::path& in, const fs::path& dir, const OptText& pages, bool overwrite) {
  VR_TRY(doc, input_pdf(in));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Cannot create output_dir: {}", platform::os_error(ec)));
  VR_TRY(pdf, engine());
  auto counted = pdf->page_count(engine_input(doc, in));
  if (!counted) return fail(failure_text(counted.error(), in));
  const auto count = static_cast<std::uint32_t>(*counted);
  VR_TRY(chosen, selection(pages, count));
  const std::string stem = stem_or(in, "page");
  // The engine makes a one-page file by deleting the others, so the full list 1..count is built
  // once and reduced for each chosen page: with three pages, keeping page 2 means deleting {1, 3}.
  std::vector<std::uint32_t> all(count);
  for (std::uint32_t i = 0; i < count; ++i) all[i] = i + 1;
  json files = json::array();
  for (auto page : chosen) {
    fs::path file = dir / fmt::format("{}_p{}.pdf", stem, page);
    // Each name is checked just before it is written, so files from earlier pages already exist
    // when a later page fails.
    VR_CHECK(check_overwrite(file, overwrite));
    if (auto r = pdf->write_without(engine_input(doc, in), pages_except(all, page), file.native()); !r)
      // A document that opened for its count and not now keeps the library's bare text.
      return fail(r.error().step == PdfFailure::Step::Open ? r.error().what : failure_text(r.error(), file));
    files.push_back(path_text(file));
  }
  return result_text({{"files", files}, {"input", path_text(in)}, {"output_dir", path_text(dir)}});
}

Result<std::string> pdf_rotate(const fs::path& in, const fs::path& out, std::int32_t rotation, bool overwrite) {
  VR_CHECK(require_extension(in, kPdf, "input"));
  VR_CHECK(require_extension(out, kPdf, "output"));
  VR_TRY(doc, open_input(in, "Input PDF not found: "));
  // Only these three turns are accepted, so the fallback engine below never receives 0, a negative
  // angle or one that is not a right angle.
  if (rotation != 90 && rotation != 180 && rotation != 270) return fail("rotation must be 90, 180, or 270.");
  VR_CHECK(writable_output(out, {in}, overwrite));
  if (auto qpdf = find_program("qpdf")) {
    // The "+" makes the turn relative: a page already rotated by 90 ends at 180 when 90 is asked
    // for. "1-z" applies it to all pages.
    VR_CHECK(run_to(*qpdf, {doc.proc_name(), fmt::format("--rotate=+{}:1-z", rotation), "--"}, out,
                    {handed_input(doc, in)}));
  } else {
    VR_TRY(pdf, engine());
    VR_CHECK(written(pdf->write_rotated(engine_input(doc, in), rotation, out.native()), out));
  }
  return result_text({{"output", path_text(out)}, {"rotation_applied", rotation}});
}

Result<std::string> pdf_compress(const fs::path& in, const fs::path& out, bool overwrite) {
  VR_CHECK(require_extension(in, kPdf, "input"));
  VR_CHECK(require_extension(out, kPdf, "output"));
  VR_TRY(doc, open_input(in, "Input PDF not found: "));
  VR_CHECK(writable_output(out, {in}, overwrite));
  // Records which writer produced the file, since the sizes reported below depend on it.
  std::string engine_name;
  if (auto qpdf = find_program("qpdf")) {
    VR_CHECK(run_to(*qpdf,
                    {"--object-streams=generate", "--compression-level=9", "--recompress-flate", doc.proc_name()}, out,
                    {handed_input(doc, in)}));
    engine_name = "qpdf";
  } else {
    VR_TRY(pdf, engine());
    VR_CHECK(written(pdf->write_compressed(engine_input(doc, in), out.native()), out));
    engine_name = kPdfWriter;
  }
  // The input size was taken when the file was opened and the output size is read after the write,
  // so the two can be compared.
  return result_text({{"bytes_in", doc.identity.size},
                      {"bytes_out", file_size_or_zero(out)},
                      {"engine", engine_name},
                      {"output", path_text(out)}});
}

Result<std::string> pdf_encrypt(const fs::path& in, const fs::path& out, const std::string& user,
                                const OptText& owner_given, bool overwrite) {
  VR_CHECK(require_extension(in, kPdf, "input"));
  VR_CHECK(require_extension(out, kPdf, "output"));
  VR_TRY(doc, open_input(in, "Input PDF not found: "));
  VR_CHECK(validate_password_arg(user, "user_password"));
  // With no owner password given, the user password serves as both. The resolved value is
  // validated as well, so a given but unacceptable owner password is refused under its own label.
  const std::string owner = owner_given.value_or(user);
  VR_CHECK(validate_password_arg(owner, "owner_password"));
  VR_CHECK(writable_output(out, {in}, overwrite));
  VR_TRY(qpdf, find_qpdf());
  // The installed qpdf (11.3) reads the passwords after --encrypt as positional words, so
  // one that starts with "-" would be taken for an option; its job file names them.
  const json job = {{"encrypt", {{"userPassword", user}, {"ownerPassword", owner}, {"256bit", json::object()}}}};
  VR_TRY(file, SecretFile::make({user, owner}, job.dump(-1, ' ', false, json::error_handler_t::replace)));
  // `file` is a local that lives past this call, so the job file still exists while qpdf reads it.
  // Both passwords are also passed for masking, because qpdf's error text may end up in the
  // failure message.
  VR_CHECK(run_to(qpdf, {doc.proc_name(), "--job-json-file=" + file.path().string()}, out, {handed_input(doc, in)},
                  {user, owner}));
  return result_text(
      {{"bits", 256}, {"note", "Passwords are never echoed in tool results."}, {"output", path_text(out)}});
}

Result<std::string> pdf_decrypt(const fs::path& in, const fs::path& out, const std::string& password, bool overwrite) {
  VR_CHECK(require_extension(in, kPdf, "input"));
  VR_CHECK(require_extension(out, kPdf, "output"));
  VR_TRY(doc, open_input(in, "Input PDF not found: "));
  VR_CHECK(validate_password_arg(password, "password"));
  VR_CHECK(writable_output(out, {in}, overwrite));
  VR_TRY(qpdf, find_qpdf());
  // The option and its value are one word of the argument file, so any password is read
  // as the value, one that starts with "--" included.
  VR_TRY(file, SecretFile::make({password}, "--password=" + password + "\n"));
  // "@" makes qpdf read further arguments from the file, so only the file's path shows on the
  // command line, never the password.
  VR_CHECK(run_to(qpdf, {"@" + file.path().string(), "--decrypt", doc.proc_name()}, out, {handed_input(doc, in)},
                  {password}));
  return result_text({{"note", "Password is never echoed in tool results."}, {"output", path_text(out)}});
}

}  // namespace varnel::media
