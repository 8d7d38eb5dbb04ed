#include "assets/convert.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <fmt/format.h>

#include "assets/convert_workdir.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", strerrordesc_np(ec.value()), ec.value());
}

bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// What the runner's start failure says after "Failed to start '{program}': ".
std::string start_failure(const std::string& text) {
  auto at = text.find("': ");
  return text.starts_with("Failed to start '") && at != std::string::npos ? text.substr(at + 3) : text;
}

// The private profile's settings: untrusted referers block every linked graphic and
// frame of a document that is not in a trusted location (none is), Writer (0) and
// Calc (1) update no links on load, and every load by URL (an HTML document's styles,
// their url()s and fonts) goes to a proxy that is nowhere, so a received document
// fetches nothing also where soffice cannot be started without network.
constexpr std::string_view kOfflineProfile = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Writer/Content/Update"><prop oor:name="Link" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Content/Update"><prop oor:name="Link" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetProxyType" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetNoProxy" oor:op="fuse"><value></value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPProxyName" oor:op="fuse"><value>0.0.0.0</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPProxyPort" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPSProxyName" oor:op="fuse"><value>0.0.0.0</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPSProxyPort" oor:op="fuse"><value>1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetFTPProxyName" oor:op="fuse"><value>0.0.0.0</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetFTPProxyPort" oor:op="fuse"><value>1</value></prop></item>
</oor:items>
)";

struct SofficeRun {
  std::string program;
  std::string format;  // "html:HTML" or "pdf"
  std::string outdir;
  std::string input;
  Deadline deadline = kNoDeadline;
};

// Runs soffice to its end; the error is the run's own failure text (spawn or exit),
// with `exited` naming how a non-zero exit is reported.
Status run_soffice(const SofficeRun& run, std::string_view exited) {
  auto profile = WorkDir::make("soffice-profile");
  if (!profile) return fail(fmt::format("Failed to spawn {}: {}", run.program, profile.error()));
  const fs::path user = profile->path() / "user";
  std::error_code ec;
  fs::create_directories(user, ec);
  if (ec) return fail(fmt::format("Failed to spawn {}: {}", run.program, os_error_text(ec)));
  if (auto st = platform::write_transient_file(user / "registrymodifications.xcu", kOfflineProfile,
                                               fs::perms::owner_read | fs::perms::owner_write);
      !st)
    return fail(fmt::format("Failed to spawn {}: {}", run.program, st.error()));
  auto args = soffice_arguments(profile->path().string(), run.format, run.outdir, run.input);
  args.insert(args.begin(), run.program);
  platform::RunOptions opts;
  opts.stdout_cap = 64 * 1024;
  opts.stderr_cap = 64 * 1024;
  if (run.deadline != kNoDeadline) {
    using namespace std::chrono;
    opts.time_limit = std::max(milliseconds(0), ceil<milliseconds>(run.deadline - steady_clock::now()));
  }
  auto cmd = platform::Command::program(std::move(args));
  cmd.no_network = true;  // opening a received document reaches nothing, whatever it loads
  auto r = platform::run_process(cmd, opts);
  if (!r) return fail(fmt::format("Failed to spawn {}: {}", run.program, start_failure(r.error())));
  if (r->cancelled) return fail("Conversion cancelled");
  if (r->timed_out) return fail(std::string(kConversionTimedOut));
  if (!r->status.success())
    return fail(fmt::format(
        "{} {} {}", run.program, exited,
        exit_status_text(r->status.code ? std::optional<long long>(*r->status.code) : std::nullopt, r->status.signal)));
  return {};
}

std::string outdir_of(const std::string& output) {
  fs::path parent = fs::path(output).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Puts the converted file E at `output`: a rename, else a copy (E then removed when
// `remove_after_copy`).
Status move_into_place(const fs::path& e, const fs::path& output, bool remove_after_copy, std::string_view what) {
  if (e.lexically_normal() == output.lexically_normal() || !exists_file(e)) return {};
  std::error_code ec;
  fs::rename(e, output, ec);
  if (!ec) return {};
  ec.clear();
  fs::copy_file(e, output, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("Could not move {} to {}: {}", what, output.string(), os_error_text(ec)));
  if (remove_after_copy) fs::remove(e, ec);
  return {};
}

Status office_stage(const std::string& input, const std::string& output) {
  const std::string ext = office_extension(input);
  std::error_code ec;
  fs::path abs_in = fs::canonical(input, ec);
  std::string in_text = ec ? input : abs_in.string();
  std::string out_text = output;
  if (!fs::path(output).is_absolute()) {
    auto cwd = fs::current_path(ec);
    if (!ec) out_text = (cwd / output).string();
  }
  VR_TRY(script, office_script(ext, in_text, out_text));
  // Word, PowerPoint and Excel are driven through COM, which only Windows has: the
  // stage is not started here.
  (void)script;
  return fail("LibreOffice (soffice) required for PDF conversion on this OS.");
}

}  // namespace

Status convert_doc_to_html_file(const std::string& input, const std::string& output, Deadline deadline) {
  auto program = platform::find_soffice();
  if (!program) return fail("LibreOffice (soffice) required for HTML conversion on this OS.");
  if (!is_regular_file(input)) return fail(fmt::format("Input file not found: {}", input));
  const std::string d = outdir_of(output);
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) return fail(os_error_text(ec));
  const fs::path e = fs::path(d) / (conversion_stem(input) + ".html");
  fs::remove(e, ec);
  VR_CHECK(run_soffice({*program, "html:HTML", d, input, deadline}, "HTML convert exited with"));
  VR_CHECK(move_into_place(e, output, false, "HTML"));
  const fs::path made = exists_file(output) ? fs::path(output) : e;
  if (!exists_file(made)) return fail("LibreOffice HTML output missing");
  // A document's remote images, frames and styles stay out of the page: showing it
  // must not reach the network either.
  std::string html;
  {
    std::ifstream in(made, std::ios::binary);
    html.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(os_error_text(std::error_code(errno, std::generic_category())));
  }
  if (const std::string kept = drop_remote_loads(html); kept != html) VR_CHECK(platform::write_file_atomic(made, kept));
  return {};
}

Status convert_to_pdf_file(const std::string& input, const std::string& output, Deadline deadline) {
  if (!is_regular_file(input)) return fail(fmt::format("Input file not found: {}", input));
  std::error_code ec;
  if (fs::path parent = fs::path(output).parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("Cannot create output dir: {}", os_error_text(ec)));
  }
  auto program = platform::find_soffice();
  if (!program) return office_stage(input, output);
  auto stage = [&]() -> Status {
    const std::string d = outdir_of(output);
    const fs::path e = fs::path(d) / (conversion_stem(input) + ".pdf");
    std::error_code rm;
    fs::remove(e, rm);
    fs::remove(output, rm);
    VR_CHECK(run_soffice({*program, "pdf", d, input, deadline}, "exited with"));
    VR_CHECK(move_into_place(e, output, true, "PDF"));
    if (exists_file(output) || exists_file(e)) return {};
    return fail(fmt::format("LibreOffice reported success but PDF missing (expected {})", output));
  }();
  if (stage) return {};
  log::error("[VR-Office] LibreOffice convert failed: {}", stage.error());
  // Only Windows has an Office stage to fall back on; here LibreOffice's own failure is
  // the reason the caller needs.
  return stage;
}

}  // namespace varnel::assets
