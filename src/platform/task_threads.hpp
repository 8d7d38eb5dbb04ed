// What the task threads of src/platform share: an escaped exception as a log can show
// it, and a thread's name as the kernel keeps it.
#pragma once
#include <pthread.h>

#include <exception>
#include <string>

namespace varnel::platform {

inline std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

inline void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace varnel::platform
