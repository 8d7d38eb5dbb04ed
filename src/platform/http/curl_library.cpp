#include "platform/http/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace varnel::platform {

namespace {

// The runtime name of the library the headers describe (its ABI has kept this name).
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlApi api;
  bool ok = false;
  std::string error;
};

Loaded load() {
  Loaded out;
  // Never closed: transfers, shares and callbacks may outlive any owner we could name.
  void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    out.error = e ? e : std::string(kSoname) + ": cannot be loaded";
    return out;
  }
#define VARNEL_CURL_RESOLVE(name)                                                       \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(::dlsym(lib, "curl_" #name)); \
  if (!out.api.name) {                                                                  \
    out.error = std::string(kSoname) + ": no curl_" #name;                              \
    return out;                                                                         \
  }
  VARNEL_CURL_FUNCTIONS(VARNEL_CURL_RESOLVE)
#undef VARNEL_CURL_RESOLVE
  // As before: a failed set-up is retried by the library at the first handle.
  (void)out.api.global_init(CURL_GLOBAL_DEFAULT);
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

const CurlApi* curl_library() {
  const auto& l = loaded();
  return l.ok ? &l.api : nullptr;
}

const std::string& curl_load_error() { return loaded().error; }

}  // namespace varnel::platform
