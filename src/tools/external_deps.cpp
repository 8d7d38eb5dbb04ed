/*
 * Reports which of four external programs can be found on this machine, and where. A fixed table
 * holds the texts and the names to look for; the loop resolves a path for each row and adds one
 * JSON object, in table order.
 */
#include "tools/external_deps.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_path.hpp"

namespace varnel::tools {

json check_external_deps() {
  struct Row {
    const char* id;
    const char* label;
    const char* used_for;
    // Names tried in this order; the first one located wins.
    std::vector<std::string> probes;
    const char* install;
  };
  const std::array<Row, 4> rows = {{
      {"ffmpeg",
       "FFmpeg",
       "media_convert, video_extract_frame, video_to_gif, audio_extract, audio_clip",
       {"ffmpeg"},
       "sudo apt install ffmpeg"},
      {"qpdf", "qpdf", "PDF merge / split / encrypt / decrypt", {"qpdf"}, "sudo apt install qpdf"},
      {"libreoffice", "LibreOffice", "Office document conversion and automation", {}, "sudo apt install libreoffice"},
      {"whisper",
       "Whisper",
       "Audio transcription",
       {"whisper-cli", "whisper-cpp", "whisper"},
       "pip install -U openai-whisper"},
  }};
  json deps = json::array();
  for (const auto& row : rows) {
    std::optional<std::string> path;
    // LibreOffice has a finder of its own. Its list of probes is empty, so the loop below leaves
    // this result alone.
    if (std::string_view(row.id) == "libreoffice") path = platform::find_soffice();
    for (const auto& p : row.probes) {
      path = platform::locate_program(p);
      if (path) break;
    }
    json o = json::object();
    o["id"] = row.id;
    o["label"] = row.label;
    o["used_for"] = row.used_for;
    o["installed"] = path.has_value();
    // Null when nothing was found, in step with installed being false.
    o["path"] = path ? json(*path) : json(nullptr);
    o["install_command"] = row.install;
    deps.push_back(std::move(o));
  }
  return json{{"deps", std::move(deps)}};
}

}  // namespace varnel::tools
