/*
 * Reads, writes and registers a workspace's run file, and proposes profiles when there is none.
 * Text goes through the JSON parser first, then through a second scan that finds repeated keys and
 * the positions for error messages, and last into the typed records. JSON that arrives already
 * parsed takes the same last step without positions. Loading a workspace without a run file
 * detects presets from its project files and saves them, so later loads read that file and detect
 * nothing anew.
 */
#include "terminal/run_profiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "assets/asset_record.hpp"
#include "assets/registration.hpp"
#include "core/utf8.hpp"
#include "ipc/call.hpp"
#include "platform/os_error.hpp"
#include "platform/workspace_files.hpp"
#include "core/json_depth.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

namespace varnel::terminal {

namespace fs = std::filesystem;

bool operator==(const RunProfile& a, const RunProfile& b) {
  return a.id == b.id && a.label == b.label && a.kind == b.kind && a.cmd == b.cmd && a.cwd == b.cwd && a.open == b.open;
}
bool operator==(const RunFile& a, const RunFile& b) { return a.version == b.version && a.profiles == b.profiles; }

namespace {

struct Pos {
  int line = 1, col = 0;
};

// Where the reader stands at the places its own checks fail: the end of each profile
// object and of the whole file, and a key given twice where keys are declared.
struct Layout {
  std::optional<std::string> duplicate;
  std::vector<Pos> profile_ends;
  Pos root_end;
};

std::string at(Pos p) { return fmt::format(" at line {} column {}", p.line, p.col); }

// Expects text the parser has already accepted, as it checks no syntax itself. The stack holds one
// frame per open object or array; for {"profiles":[{}]} it grows through Root, Profiles and
// Profile.
Layout scan_layout(std::string_view t) {
  enum Kind { Root, Profiles, Profile, Other };
  struct Frame {
    Kind kind;
    bool object;
    // True while the next string in an object is a key. Reading the key clears it and a comma sets
    // it again, so string values are not taken for keys.
    bool want_key = true;
    std::set<std::string> keys;
    std::string last_key;
  };
  Layout out;
  std::vector<Frame> st;
  Pos p;
  auto step = [&](char c) {
    if (c == '\n') {
      ++p.line;
      p.col = 0;
    } else {
      ++p.col;
    }
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    step(c);
    if (c == '"') {
      std::string s;
      for (++i; i < t.size(); ++i) {
        step(t[i]);
        // Takes the escaped character along with its backslash, so an escaped quote does not end
        // the string.
        if (t[i] == '\\' && i + 1 < t.size()) {
          s += t[i];
          step(t[++i]);
          s += t[i];
          continue;
        }
        if (t[i] == '"') break;
        s += t[i];
      }
      if (!st.empty() && st.back().object && st.back().want_key) {
        Frame& f = st.back();
        f.want_key = false;
        f.last_key = s;
        // Only the keys of the file object and of the profiles themselves are checked, and only
        // the first repeat is kept, with the position of its closing quote.
        if ((f.kind == Root || f.kind == Profile) && !f.keys.insert(s).second && !out.duplicate)
          out.duplicate = fmt::format("duplicate field `{}`", s) + at(p);
      }
    } else if (c == '{') {
      // Only an object directly inside the profiles array is a Profile; one nested deeper is
      // Other, so its keys may repeat and its end is not recorded.
      Kind k = st.empty() ? Root : st.back().kind == Profiles ? Profile : Other;
      st.push_back({.kind = k, .object = true, .want_key = true, .keys = {}, .last_key = {}});
    } else if (c == '[') {
      bool profiles = !st.empty() && st.back().kind == Root && st.back().last_key == "profiles";
      st.push_back(
          {.kind = profiles ? Profiles : Other, .object = false, .want_key = true, .keys = {}, .last_key = {}});
    } else if (c == ',') {
      if (!st.empty() && st.back().object) st.back().want_key = true;
    } else if (c == '}' || c == ']') {
      if (st.empty()) continue;
      // The brace has already been counted, so the position is that of the brace itself.
      if (st.back().kind == Profile) out.profile_ends.push_back(p);
      if (st.back().kind == Root) out.root_end = p;
      st.pop_back();
    }
  }
  return out;
}

// Keeps three outcomes apart: an error for a value of the wrong type, an empty optional for an
// absent key, and otherwise the value.
template <class T>
Result<std::optional<T>> read_member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<T>{};
  auto r = ipc::decode_value(*it, ipc::Tag<T>{});
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// Stops at the first problem, with the position text added to its message. The kind is accepted as
// any string; the code that uses a profile decides what it means.
Result<RunProfile> profile_from_json(const json& j, const std::string& where) {
  if (!j.is_object()) return fail(ipc::type_mismatch(j, "struct RunProfile") + where);
  RunProfile p;
  auto required = [&](std::string_view key, std::string& into) -> Status {
    auto v = read_member<std::string>(j, key);
    if (!v) return fail(v.error() + where);
    if (!*v) return fail(fmt::format("missing field `{}`", key) + where);
    into = std::move(**v);
    return {};
  };
  if (auto s = required("id", p.id); !s) return fail(s.error());
  if (auto s = required("label", p.label); !s) return fail(s.error());
  if (auto s = required("kind", p.kind); !s) return fail(s.error());
  // From here on the keys are optional, and an absent one leaves the default of RunProfile in
  // place.
  auto cmd = read_member<std::string>(j, "cmd");
  if (!cmd) return fail(cmd.error() + where);
  if (*cmd) p.cmd = std::move(**cmd);
  auto cwd = read_member<std::string>(j, "cwd");
  if (!cwd) return fail(cwd.error() + where);
  if (*cwd) p.cwd = std::move(**cwd);
  // Two levels of optional: the outer says whether the key was given, the inner whether it holds a
  // text.
  auto open = read_member<std::optional<std::string>>(j, "open");
  if (!open) return fail(open.error() + where);
  if (*open) p.open = std::move(**open);
  return p;
}

// A null layout means there is no source text, and messages then carry no position.
Result<RunFile> file_from_json(const json& j, const Layout* layout) {
  auto where_root = layout ? at(layout->root_end) : std::string();
  if (!j.is_object()) return fail(ipc::type_mismatch(j, "struct RunFile") + where_root);
  RunFile f;
  auto version = read_member<std::uint32_t>(j, "version");
  if (!version) return fail(version.error() + where_root);
  if (*version) f.version = **version;
  // An absent list is accepted and gives a file with no profiles.
  auto it = j.find("profiles");
  if (it != j.end()) {
    if (!it->is_array()) return fail(ipc::type_mismatch(*it, "a sequence") + where_root);
    for (std::size_t i = 0; i < it->size(); ++i) {
      // Errors inside a profile point at its closing brace; without a recorded end they point at
      // the end of the file object.
      std::string where = layout && i < layout->profile_ends.size() ? at(layout->profile_ends[i]) : where_root;
      auto p = profile_from_json((*it)[i], where);
      if (!p) return fail(p.error());
      f.profiles.push_back(std::move(*p));
    }
  }
  return f;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// What a preset is read from: a package.json, a Python project's requirements or entry
// file. Past the cap none is a file a project keeps by hand, and it gives no preset.
constexpr std::size_t kProjectFileCap = std::size_t{4} << 20;

// A failed read and an absent file both come back as nothing, so detection carries on with the
// other files.
std::optional<std::string> project_file(const fs::path& p) {
  auto read = platform::read_regular_file(p, kProjectFileCap);
  return read ? *std::move(read) : std::nullopt;
}

// A byte-order mark is not JSON; the library would skip it.
bool starts_with_bom(std::string_view t) { return t.starts_with("\xEF\xBB\xBF"); }

// The "browser" value makes should_auto_open true for these presets; a task carries none and is
// never opened.
RunProfile server(std::string id, std::string label, std::string cmd, std::string cwd = ".") {
  return {std::move(id), std::move(label), "server", std::move(cmd), std::move(cwd), "browser"};
}
RunProfile task(std::string id, std::string label, std::string cmd, std::string cwd = ".") {
  return {std::move(id), std::move(label), "task", std::move(cmd), std::move(cwd), std::nullopt};
}

}  // namespace

Result<RunFile> parse_run_file(std::string_view text) {
  if (starts_with_bom(text)) return fail("expected value at line 1 column 1");
  json j;
  try {
    j = parse_json(text);
  } catch (const json::parse_error& e) {
    // Drops the library's bracketed prefix, so "[json.exception.parse_error.101] parse error" is
    // reported as "parse error".
    std::string m = e.what();
    if (auto close = m.find("] "); m.starts_with("[json.exception") && close != std::string::npos)
      m = m.substr(close + 2);
    return fail(m);
  }
  // Runs only once parsing has succeeded. The parsed object holds one value per key and cannot
  // show a repeat, which is why the text is read again; a repeated key is reported before a
  // missing or mistyped one.
  Layout layout = scan_layout(text);
  if (layout.duplicate) return fail(*layout.duplicate);
  return file_from_json(j, &layout);
}

Result<RunFile> run_file_from_json(const json& j) { return file_from_json(j, nullptr); }

std::string run_file_text(const RunFile& file) { return ojson(file).dump(2); }

constexpr std::string_view kRunFileName = ".varnel/run.json";

std::string run_file_path(const std::string& workspace) { return (fs::path(workspace) / kRunFileName).string(); }

// Tries npm, Cargo, Python and Go in that order, each later family only while no server has been
// found. A package.json with just a build script therefore still lets Cargo.toml add its presets:
// build, cargo-run, cargo-build, then db.
std::vector<RunProfile> detect_presets(const std::string& workspace) {
  const fs::path ws(workspace);
  std::vector<RunProfile> out;
  auto has_server = [&] {
    for (auto& p : out)
      if (p.kind == "server") return true;
    return false;
  };
  if (auto text = project_file(ws / "package.json"); text && !starts_with_bom(*text)) {
    json pkg = parse_json(*text, false);
    if (pkg.is_object() && pkg.contains("scripts") && pkg["scripts"].is_object()) {
      const json& s = pkg["scripts"];
      // "dev" hides "start", so at most one of them is offered. "preview" is a server as well, and
      // alone is enough to skip the later families.
      if (s.contains("dev"))
        out.push_back(server("dev", "Dev server", "npm run dev"));
      else if (s.contains("start"))
        out.push_back(server("start", "Start", "npm start"));
      if (s.contains("preview")) out.push_back(server("preview", "Preview", "npm run preview"));
      if (s.contains("build")) out.push_back(task("build", "Build", "npm run build"));
    }
  }
  if (!has_server()) {
    std::optional<std::string> dir;
    // The workspace's own manifest wins over the one in src-tauri; the folder found becomes the
    // cwd of both presets.
    if (is_file(ws / "Cargo.toml"))
      dir = ".";
    else if (is_file(ws / "src-tauri" / "Cargo.toml"))
      dir = "src-tauri";
    if (dir) {
      out.push_back(server("cargo-run", "Cargo run", "cargo run", *dir));
      out.push_back(task("cargo-build", "Cargo build", "cargo build", *dir));
    }
  }
  if (!has_server() &&
      (is_file(ws / "pyproject.toml") || is_file(ws / "requirements.txt") || is_file(ws / "setup.py"))) {
    // Decided by a plain search for "fastapi" or "uvicorn" in any of the four files, so a mention
    // in a comment counts too. Files that are not valid UTF-8 are passed over.
    bool framework = false;
    for (const char* name : {"requirements.txt", "pyproject.toml", "app.py", "main.py"}) {
      auto text = project_file(ws / name);
      if (!text || !utf8::valid(*text)) continue;
      std::string lower = *text;
      // Lowers ASCII letters only, so that "FastAPI" matches.
      for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower.find("fastapi") != std::string::npos || lower.find("uvicorn") != std::string::npos) {
        framework = true;
        break;
      }
    }
    const bool app = is_file(ws / "app.py"), main = is_file(ws / "main.py");
    // app.py goes before main.py, and the framework only changes the command. With neither file
    // present no Python preset is added, even when a framework was found.
    if (framework && app)
      out.push_back(server("uvicorn", "Uvicorn", "uvicorn app:app --reload"));
    else if (framework && main)
      out.push_back(server("uvicorn", "Uvicorn", "uvicorn main:app --reload"));
    else if (app)
      out.push_back(server("python", "Python app", "python app.py"));
    else if (main)
      out.push_back(server("python", "Python app", "python main.py"));
  }
  if (!has_server() && is_file(ws / "go.mod")) out.push_back(server("go-run", "Go run", "go run ."));
  // Added for every workspace, so the list is never empty. It needs no command because a start
  // returns early for this kind.
  out.push_back({"db", "Local DB", "inspect_db", "", ".", std::nullopt});
  return out;
}

// An unreadable or invalid run file is an error and is left as it is; presets are written only
// when the read reports no file.
Result<RunFile> load_run_profiles(const std::string& workspace) {
  // Reached without a link: one at .varnel or run.json is no run file of this workspace.
  auto read = platform::read_workspace_file(workspace, kRunFileName);
  if (!read) return fail(read.error());
  if (*read) {
    const std::string& text = **read;
    if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
    auto file = parse_run_file(text);
    if (!file) return fail("invalid run.json: " + file.error());
    return file;
  }
  RunFile presets{1, detect_presets(workspace)};
  // The presets are returned only if they could be saved, so a workspace that cannot be written
  // fails here on its first load.
  if (auto st = save_run_profiles(workspace, presets); !st) return fail(st.error());
  return presets;
}

// An empty workspace skips the folder creation and goes straight to the writer. A folder that
// already exists is no error.
Status save_run_profiles(const std::string& workspace, const RunFile& file) {
  // The run file's commands make a workspace that is not there yet, as they always have; the
  // writer makes none by itself.
  if (!workspace.empty()) {
    std::error_code ec;
    fs::create_directories(workspace, ec);
    if (ec) return fail(workspace + ": " + platform::os_error(ec.value()));
  }
  return platform::write_workspace_file(workspace, kRunFileName, run_file_text(file), {.durable = true});
}

// Does nothing when the run file is absent, and drops the result of the registration, so the
// caller is not told of a failure.
void register_run_file_asset(const assets::AssetState& assets, const std::string& workspace) {
  const std::string path = run_file_path(workspace);
  if (platform::workspace_file_exists(workspace, kRunFileName)) (void)assets::register_runnable_asset(assets, path);
}

Result<assets::AssetRecord> register_run_profile(const assets::AssetState& assets, const std::string& path) {
  // Opened without blocking, so a FIFO under the name cannot hold the call.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Checks the opened descriptor, so the answer is about the very file that was opened. A missing
  // file, a folder and a FIFO all give the same message.
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("run.json not found");
  return assets::register_runnable_asset(assets, path);
}

}  // namespace varnel::terminal
