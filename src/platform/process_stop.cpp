/*
 * Ends a served child in a fixed order, joining its reader last so that the thread is gone when
 * the caller gets control back.
 */
#include "platform/process_stop.hpp"

#include <algorithm>

namespace varnel::platform {

void stop_served_child(Child& child, std::mutex& write_mu, std::chrono::steady_clock::time_point deadline,
                       const CancelToken& reader_token, std::thread& reader) {
  {
    std::lock_guard w(write_mu);
    child.close_stdin();
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives a negative remainder, raised here to a wait of 0 ms.
  if (!child.wait_for(std::max(left, std::chrono::milliseconds(0)), CancelToken::never())) child.kill_group();
  (void)child.wait();
  reader_token.cancel();
  if (reader.joinable()) reader.join();
}

}  // namespace varnel::platform
