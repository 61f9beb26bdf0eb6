#include "text_engine/common/thread_name.h"

#include <pthread.h>

namespace brennox::common {

namespace {
thread_local std::string logical_name;
}  // namespace

void set_current_thread_name(std::string_view name) {
  // The OS copy needs no allocation; failure leaves the previous OS name.
  char os_name[kOsThreadNameBytes + 1] = {};
  name.substr(0, kOsThreadNameBytes).copy(os_name, kOsThreadNameBytes);
  (void)pthread_setname_np(pthread_self(), os_name);
  try {
    logical_name.assign(name);
  } catch (...) {
    // Out of memory: the thread runs on with its OS name only.
  }
}

const std::string& current_thread_name() { return logical_name; }

void set_os_thread_name(std::thread& thread, std::string_view name) {
  char os_name[kOsThreadNameBytes + 1] = {};
  name.substr(0, kOsThreadNameBytes).copy(os_name, kOsThreadNameBytes);
  (void)pthread_setname_np(thread.native_handle(), os_name);
}

}  // namespace brennox::common
