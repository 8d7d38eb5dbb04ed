/*
 * Finds a module's shared library, loads it and returns the table its varnel_module_api function
 * hands out. module_table keeps the outcome per name, so later calls neither search nor load
 * again.
 */
#include "platform/loaded_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace varnel::platform {

namespace {

std::vector<std::filesystem::path> module_dirs() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(exe.parent_path());
#ifdef VARNEL_MODULE_DIR
  // Test and bench programs live below the build's output folder.
  if (dirs.empty() || dirs.front() != VARNEL_MODULE_DIR) dirs.emplace_back(VARNEL_MODULE_DIR);
#endif
  return dirs;
}

Result<const void*> load(const std::string& name) {
  const std::string file = "libvarnel_" + name + ".so";
  std::string why = file + " was not found";
  for (const auto& dir : module_dirs()) {
    auto path = dir / file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // Never closed: what it returns (texts, documents) may outlive any owner we could name.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // A library that does not load is not final: the next folder is tried, and this reason is
      // reported only if none succeeds.
      const char* e = ::dlerror();
      why = e ? e : file + " cannot be loaded";
      continue;
    }
    using Entry = const void* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(lib, "varnel_module_api"));
    // Unlike a failed load, a missing entry point ends the search at once.
    if (!entry) return fail(file + " has no varnel_module_api");
    return entry();
  }
  return fail(why);
}

}  // namespace

Result<const void*> module_table(std::string_view name) {
  static std::mutex mu;
  static auto* loaded = new std::map<std::string, Result<const void*>, std::less<>>();  // kept to the end
  // Held during the load as well, so two threads asking for one module cannot both load it; first
  // uses of different modules wait for each other too.
  std::lock_guard g(mu);
  if (auto it = loaded->find(name); it != loaded->end()) return it->second;
  // A failure is stored like a success, so a module that was not found stays so until the process
  // ends.
  return loaded->emplace(std::string(name), load(std::string(name))).first->second;
}

}  // namespace varnel::platform
