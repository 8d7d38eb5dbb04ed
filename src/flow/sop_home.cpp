/*
 * Derives the SOP folders from the home folder on each call, creates them as needed, and handles
 * the flow files inside. A save validates first, keeps the text it replaces in history, then swaps
 * the new file in. A delete first asks in_sop_flows_dir where the path lies. File and work folder
 * names come from the sanitized flow id, so ids that sanitize alike share both.
 */
#include "flow/sop_home.hpp"

#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "flow/checks.hpp"
#include "flow/example_files.hpp"
#include "core/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace varnel::flow {

namespace {

constexpr std::string_view kSuffix = ".vrflow.json";
constexpr std::string_view kExampleName = "workspace-snapshot.vrflow.json";

// The example flow, as the file holds it (src/flow/examples).
std::string_view example_text() {
  for (const auto& f : generated::example_files())
    if (f.name == "workspace-snapshot") return f.text;
  return {};
}

// A folder that already exists is no error, so callers can use this on each access.
Result<fs::path> make_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(ec.message());
  return p;
}

void import_older_flows() {
  auto flows = sop_flows_dir();
  if (!flows) return;
  std::error_code ec;
  fs::directory_iterator it(platform::home_dir() / ".varnel" / "flows", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Each entry has its own error code, so one unreadable file is passed over without ending the
    // loop through `ec`.
    std::error_code e2;
    if (!it->is_regular_file(e2) || !is_flow_file_path(path_text(it->path()))) continue;
    auto target = *flows / it->path().filename();
    // A flow already in the SOP folder wins over the older one, which makes the import repeatable
    // on each ensure_sop_dirs.
    if (fs::exists(target, e2)) continue;
    fs::copy_file(it->path(), target, e2);
  }
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

// Another document about to be replaced under the same file name keeps a copy in the
// history folder first, so saving over an existing SOP never loses it.
void keep_replaced_copy(const fs::path& path, const std::string& text, const std::string& id) {
  auto old = read_text(path);
  if (!old || *old == text) return;
  auto parsed = parse_flow_json(*old);
  // Text that does not parse is kept too, as version 0.
  const auto version = parsed ? parsed->version : 0u;
  auto dir = sop_home_dir() / "history" / sanitize_ident(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  (void)platform::write_file_atomic(
      dir / ("v" + std::to_string(version) + "-" + std::to_string(clock::unix_ms()) + std::string(kSuffix)), *old);
}

// Compares path text only, so callers resolve links first. For /a/flows, /a/flows/x.json gives
// "x.json" and is inside; /a/other gives "../other" and is not, nor is the folder itself, which
// gives ".".
bool under(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

fs::path sop_home_dir() { return platform::home_dir() / ".varnel" / "sop"; }

// "C:\work\" becomes "C:/work", and a bare "/" becomes empty, which callers have to allow for.
std::string to_slash_path(std::string_view p) {
  std::string s(p);
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

std::string flow_workspace_key() { return to_slash_path(path_text(sop_home_dir())); }

Result<fs::path> ensure_sop_dirs() {
  auto home = sop_home_dir();
  VR_CHECK(make_dir(home / "flows"));
  VR_CHECK(make_dir(home / "workspaces"));
  import_older_flows();
  return home;
}

Result<fs::path> sop_flows_dir() { return make_dir(sop_home_dir() / "flows"); }

Result<fs::path> sop_workspace_dir(std::string_view flow_id) {
  return make_dir(sop_home_dir() / "workspaces" / sanitize_ident(flow_id));
}

// A folder that cannot be opened gives an empty list, and an error midway ends the list with what
// was found so far.
std::vector<fs::path> list_flow_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) || !it->is_regular_file(e2)) continue;
    if (is_flow_file_path(path_text(it->path()))) out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting gives callers a stable list.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<VrFlow> load_flow(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in) {
    // errno is taken before a later call can overwrite it.
    ec = std::error_code(errno, std::generic_category());
    return fail("Read flow: " + ec.message());
  }
  // On some platforms a folder opens as a stream and fails only on reading, which would otherwise
  // surface as a misleading parse error.
  if (fs::is_directory(path, ec)) return fail("Read flow: Is a directory");
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = std::move(ss).str();
  if (!utf8::valid(text)) return fail("Read flow: stream did not contain valid UTF-8");
  return parse_flow_json(text);
}

Result<fs::path> write_flow_file(const VrFlow& f, const FlowTools& tools) {
  auto problems = validate_flow(f, tools);
  if (!problems.empty()) return fail(join_texts(problems, "\n"));
  VR_TRY(dir, sop_flows_dir());
  auto path = dir / (sanitize_ident(f.id) + std::string(kSuffix));
  const std::string text = flow_to_pretty_json(f);
  // Has to come before the write, since it reads the old document from the same path.
  keep_replaced_copy(path, text, f.id);
  // Through a temporary file and a rename, so a failed write never leaves half a flow.
  VR_CHECK(platform::write_file_atomic(path, text));
  return path;
}

Result<fs::path> seed_example_sop() {
  VR_TRY(dir, sop_flows_dir());
  auto example = dir / kExampleName;
  std::error_code ec;
  if (!fs::exists(example, ec) && !fs::exists(dir / ".seeded", ec) && list_flow_files(dir).empty()) {
    VR_CHECK(platform::write_file_atomic(example, example_text()));
  }
  // The marker is made even when nothing was seeded, so an example the user deletes, or a folder
  // emptied later, is not filled again. Append mode leaves an existing marker as it is.
  std::ofstream marker(dir / ".seeded", std::ios::binary | std::ios::app);
  return example;
}

Result<bool> in_sop_flows_dir(const std::string& path) {
  VR_TRY(flows, sop_flows_dir());
  // A path that resolves is judged by where it really lies; only one that cannot be
  // resolved (already gone) falls back to its text, with "." and ".." taken out first.
  std::error_code e1, e2;
  auto canon = fs::canonical(path, e1);
  auto canon_dir = fs::canonical(flows, e2);
  bool inside = false;
  if (!e1 && !e2) {
    inside = under(canon, canon_dir);
  } else {
    // Both sides are lowered, so case does not matter in this fallback.
    auto lexical = ascii_lower(to_slash_path(fs::path(to_slash_path(path)).lexically_normal().generic_string()));
    // The folder is tried as spelled and as resolved, so either form matches when the home folder
    // is reached through a link.
    for (const auto& dir : {path_text(flows), e2 ? std::string() : path_text(canon_dir)}) {
      if (dir.empty()) continue;
      std::string b = ascii_lower(to_slash_path(dir));
      // The character after the prefix must be a slash: /h/flows2/x starts with /h/flows but is
      // not inside it.
      inside =
          inside || lexical == b || (lexical.size() > b.size() && lexical.starts_with(b) && lexical[b.size()] == '/');
    }
  }
  return inside;
}

Result<std::optional<std::string>> delete_sop_file(const std::string& path) {
  if (!is_flow_file_path(path)) return fail("not an SOP file");
  VR_TRY(inside, in_sop_flows_dir(path));
  if (!inside) return fail("can only delete SOPs in the SOP home folder");
  std::optional<std::string> id;
  // The id has to be read before the file is removed. When the file does not load, its name stands
  // in: "abc.vrflow.json" gives "abc".
  if (auto f = load_flow(path)) {
    id = f->id;
  } else {
    std::string name = path_text(fs::path(path).filename());
    if (name.ends_with(kSuffix) || name.ends_with(".VRFLOW.JSON")) name.resize(name.size() - kSuffix.size());
    name = std::string(utf8::trim(name));
    if (!name.empty()) id = name;
  }
  std::error_code ec;
  // A file already gone is no error, and its work folder is still cleared.
  if (fs::exists(path, ec)) {
    fs::remove(path, ec);
    if (ec) return fail("Delete SOP: " + ec.message());
  }
  if (id) {
    auto work = sop_home_dir() / "workspaces" / sanitize_ident(*id);
    // Errors on the work folder are dropped: the flow file is gone by now, and the caller still
    // gets the id.
    std::error_code ig;
    if (fs::exists(work, ig)) fs::remove_all(work, ig);
  }
  return id;
}

void rewrite_workspace_paths(json& v, std::string_view workspace) {
  const std::string w = to_slash_path(workspace);
  // An empty workspace would match each empty string and each path that starts with a slash.
  if (w.empty()) return;
  if (v.is_array() || v.is_object()) {
    // Visits array elements and object values; object keys stay as they are.
    for (auto& e : v) rewrite_workspace_paths(e, workspace);
    return;
  }
  if (!v.is_string()) return;
  // The slash form is a copy for comparing, so a string that does not match keeps its own
  // backslashes and trailing slashes.
  std::string n = to_slash_path(v.get_ref<const std::string&>());
  if (n == w) {
    v = "{{inputs.workspace}}";
  } else if (n.starts_with(w) && n[w.size()] == '/') {
    // Only at a folder boundary: C:/project2 does not lie inside C:/proj.
    auto rest = n.substr(w.size());
    // Drops repeated slashes after the workspace: with C:/proj, "C:/proj//out/a.txt" becomes
    // "{{inputs.workspace}}/out/a.txt".
    rest.erase(0, std::min(rest.size(), rest.find_first_not_of('/')));
    v = rest.empty() ? std::string("{{inputs.workspace}}") : "{{inputs.workspace}}/" + rest;
  }
}

}  // namespace varnel::flow
