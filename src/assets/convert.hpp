// Document conversion for previews: LibreOffice's soffice, started headless with a
// profile of its own in a fresh private folder (so conversions never share its lock; its
// settings fetch nothing a document links to),
// under the caller's token (a cancel ends its process group), until the caller's deadline
// if it gives one. The
// Office stage (PowerShell driving Word, PowerPoint or Excel) runs only on Windows; its
// script is built here. Blocking; callers run these off the command workers.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/deadline.hpp"
#include "core/result.hpp"

namespace varnel::assets {

// When a conversion must have ended; at it, soffice's process group is ended and the
// conversion fails with kConversionTimedOut. kNoDeadline: none.
inline constexpr std::string_view kConversionTimedOut = "Conversion timed out";

Status convert_doc_to_html_file(const std::string& input, const std::string& output, Deadline deadline = kNoDeadline);
Status convert_to_pdf_file(const std::string& input, const std::string& output, Deadline deadline = kNoDeadline);
// The names the phone preview and the page packaging use.
inline Status doc_to_html_file(const std::string& input, const std::string& output, Deadline deadline = kNoDeadline) {
  return convert_doc_to_html_file(input, output, deadline);
}
inline Status slides_to_pdf_file(const std::string& input, const std::string& output, Deadline deadline = kNoDeadline) {
  return convert_to_pdf_file(input, output, deadline);
}

// The arguments after the program: the profile, the mode flags, the target format, the
// output folder and the input (a relative input starting with "-" as "./-…", so soffice
// never reads it as an option).
std::vector<std::string> soffice_arguments(std::string_view profile_dir, std::string_view format,
                                           std::string_view outdir, std::string_view input);
// The HTML without what would make a browser fetch from the network as it shows the
// page: remote src/srcset/background/poster/data values, remote href on anything but a
// link one follows, and remote url(…) and @import in styles. http, https and ftp URLs
// and protocol-relative "//host" ones count as remote; links one clicks stay.
std::string drop_remote_loads(std::string_view html);
// "file://" and the folder with the characters a URL cannot hold percent-encoded.
std::string file_url(std::string_view absolute_path);
// The input's final name without its last extension; "converted" when it has none.
std::string conversion_stem(std::string_view input);
// "exit code: 3"; codes of 0x80000000 and above in hexadecimal; "signal: 9".
std::string exit_status_text(std::optional<long long> code, std::optional<int> signal);

// Office stage: the extension after the final name's last "." in ASCII lower case.
std::string office_extension(std::string_view input);
// Doubles every single quote PowerShell reads as one (', ‘, ’, ‚, ‛).
std::string powershell_quote(std::string_view text);
// The script for the extension with both paths quoted, or the no-handler message.
Result<std::string> office_script(std::string_view extension, std::string_view abs_input, std::string_view abs_output);
// powershell.exe's arguments for a script.
std::vector<std::string> powershell_arguments(std::string script);

}  // namespace varnel::assets
