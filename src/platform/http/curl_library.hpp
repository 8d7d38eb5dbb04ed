// The HTTP library's entry points, loaded from its runtime library on first use, so a
// start that makes no request pays nothing for it or the libraries it pulls in. The
// table is filled once (the library's global set-up included) and lives for the
// process; any thread. Only the files that drive transfers include this header.
#pragma once
#include <curl/curl.h>

#include <string>

namespace varnel::platform {

// clang-format 14 wraps this list differently on each pass.
// clang-format off
#define VARNEL_CURL_FUNCTIONS(X)                                                                             \
  X(global_init) X(free) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_perform)          \
  X(easy_strerror) X(slist_append) X(slist_free_all) X(mime_init) X(mime_free) X(mime_addpart) X(mime_name)  \
  X(mime_data) X(mime_filename) X(mime_type) X(multi_init) X(multi_cleanup) X(multi_add_handle)              \
  X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read) X(share_init)     \
  X(share_cleanup) X(share_setopt) X(url) X(url_cleanup) X(url_set) X(url_get) X(url_strerror)
// clang-format on

struct CurlApi {
#define VARNEL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VARNEL_CURL_FUNCTIONS(VARNEL_CURL_MEMBER)
#undef VARNEL_CURL_MEMBER
};

// The loaded table, or nullptr when the library cannot be loaded (curl_load_error says why).
const CurlApi* curl_library();
const std::string& curl_load_error();

// For code that has checked curl_library() (or holds a handle made through it).
inline const CurlApi& curl() { return *curl_library(); }

}  // namespace varnel::platform
