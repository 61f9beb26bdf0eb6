#include "text_engine/common/thread_name.h"

#include <pthread.h>

namespace brennox::common {

namespace {
thread_local std::string logical_name;
}  // namespace

void set_current_thread_name(std::string_view name) {
  logical_name.assign(name);
  std::string os_name(name.substr(0, kOsThreadNameBytes));
  // Failure leaves the previous OS name; the logical name is set either way.
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return logical_name; }

void set_os_thread_name(std::thread& thread, std::string_view name) {
  std::string os_name(name.substr(0, kOsThreadNameBytes));
  (void)pthread_setname_np(thread.native_handle(), os_name.c_str());
}

}  // namespace brennox::common
