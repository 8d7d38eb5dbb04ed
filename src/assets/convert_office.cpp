/*
 * Builds the texts a conversion needs without starting anything: argument lists for soffice and
 * PowerShell, the Office script, the profile's file URL, exit descriptions and names taken from
 * the input path. `final_name` feeds both `conversion_stem` and `office_extension`, so they work
 * from the same name. `office_script` chooses a template by extension and puts both paths through
 * `powershell_quote`.
 */
#include <cctype>
#include <fmt/format.h>
#include <filesystem>

#include "assets/convert.hpp"
#include "core/utf8.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;

namespace {

// In each template the first "{}" is the input and the second the output, both inside single
// quotes, which is why paths must pass through `powershell_quote`. 'Stop' turns errors into
// exceptions, and the `finally` block then still quits the application.
constexpr std::string_view kWordScript =
    "$ErrorActionPreference='Stop'; $w=New-Object -ComObject Word.Application; $w.Visible=$false; try { "
    "$d=$w.Documents.Open('{}'); $d.SaveAs([ref]'{}', [ref]17); $d.Close(); } finally { $w.Quit() | Out-Null; "
    "[System.Runtime.InteropServices.Marshal]::ReleaseComObject($w)|Out-Null }";
constexpr std::string_view kPowerPointScript =
    "$ErrorActionPreference='Stop'; $p=New-Object -ComObject PowerPoint.Application; try { "
    "$pres=$p.Presentations.Open('{}', $true, $false, $false); $pres.SaveAs('{}', 32); $pres.Close(); } finally { "
    "$p.Quit(); [System.Runtime.InteropServices.Marshal]::ReleaseComObject($p)|Out-Null }";
constexpr std::string_view kExcelScript =
    "$ErrorActionPreference='Stop'; $e=New-Object -ComObject Excel.Application; $e.Visible=$false; "
    "$e.DisplayAlerts=$false; try { $wb=$e.Workbooks.Open('{}'); $wb.ExportAsFixedFormat(0, '{}'); $wb.Close($false); "
    "} finally { $e.Quit(); [System.Runtime.InteropServices.Marshal]::ReleaseComObject($e)|Out-Null }";

// A trailing slash is looked through: "dir/" and "dir/." both give "dir". A name of ".." gives an
// empty string, which callers treat as no name.
std::string final_name(std::string_view input) {
  fs::path p(input);
  fs::path name = p.filename();
  if (name.empty() || name == ".") name = p.parent_path().filename();  // "dir/" and "dir/."
  if (name == "..") return {};
  return name.string();
}

}  // namespace

std::vector<std::string> soffice_arguments(std::string_view profile_dir, std::string_view format,
                                           std::string_view outdir, std::string_view input) {
  std::string in(input);
  if (in.starts_with('-')) in = "./" + in;
  // The profile is passed as a URL because LibreOffice's UserInstallation setting expects one,
  // while the output folder and input remain plain paths.
  return {"-env:UserInstallation=" + file_url(profile_dir),
          "--headless",
          "--norestore",
          "--convert-to",
          std::string(format),
          "--outdir",
          std::string(outdir),
          std::move(in)};
}

std::string file_url(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string conversion_stem(std::string_view input) {
  std::string name = final_name(input);
  if (name.empty()) return "converted";
  auto dot = name.rfind('.');
  // Only the last extension goes: "a.tar.gz" gives "a.tar". A leading dot does not start an
  // extension, so ".profile" stays whole. The converters append ".html" or ".pdf" to this stem to
  // find soffice's output.
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  if (!utf8::valid(stem)) return "converted";
  return stem;
}

std::string office_extension(std::string_view input) {
  std::string name = final_name(input);
  auto dot = name.rfind('.');
  // No dot, or only a leading one, means no extension, and `office_script` then answers with its
  // no-handler message.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!utf8::valid(ext)) return {};
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string exit_status_text(std::optional<long long> code, std::optional<int> signal) {
  // No exit code means a signal ended the process; if neither is known, the text says signal 0.
  if (!code) return fmt::format("signal: {}", signal.value_or(0));
  // Narrowing to 32 bits brings negative codes into the hexadecimal branch: -1 prints as "exit
  // code: 0xffffffff".
  auto u = static_cast<std::uint32_t>(*code);
  if (u >= 0x80000000u) return fmt::format("exit code: 0x{:x}", u);
  return fmt::format("exit code: {}", *code);
}

std::string powershell_quote(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = utf8::decode(text, pos);
    std::string_view piece = text.substr(start, pos - start);
    out.append(piece);
    // The character is doubled as itself, by its own bytes: "it's" becomes "it''s". The
    // surrounding quotes are the template's.
    if (c == U'\'' || c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B) out.append(piece);
  }
  return out;
}

// The extension must be lower case and without its dot, the form `office_extension` returns; the
// comparisons are exact.
Result<std::string> office_script(std::string_view ext, std::string_view abs_input, std::string_view abs_output) {
  std::string_view tpl;
  if (ext == "docx" || ext == "doc" || ext == "rtf" || ext == "odt")
    tpl = kWordScript;
  else if (ext == "pptx" || ext == "ppt" || ext == "odp")
    tpl = kPowerPointScript;
  else if (ext == "xlsx" || ext == "xls" || ext == "csv" || ext == "ods")
    tpl = kExcelScript;
  else
    return fail(fmt::format("Windows COM has no handler for .{}. Install LibreOffice or use python-docx/pptx.", ext));
  // The scripts' own braces are PowerShell's: only the two "{}" are filled, in place, so
  // a "{}" inside a path stays as it is.
  const auto first = tpl.find("{}"), second = tpl.find("{}", first + 2);
  // Joined in order: text before the first slot, input, text between, output, the rest. Each "+ 2"
  // steps over a "{}". Both slots must exist, since neither search result is checked.
  std::string out(tpl.substr(0, first));
  out += powershell_quote(abs_input);
  out += tpl.substr(first + 2, second - first - 2);
  out += powershell_quote(abs_output);
  out += tpl.substr(second + 2);
  return out;
}

// The script must come last, because PowerShell takes everything after -Command as command text.
std::vector<std::string> powershell_arguments(std::string script) {
  return {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", std::move(script)};
}

}  // namespace varnel::assets
