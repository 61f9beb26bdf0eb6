// Names of the engine's threads. Linux gives a thread name at most 15 bytes, and the engine's
// names are longer ("thread-brennox-meta-file-watcher"), so each thread keeps its full logical
// name and the operating system gets its first 15 bytes.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brennox::common {

// The most bytes of a name the operating system keeps.
inline constexpr size_t kOsThreadNameBytes = 15;

// Names the calling thread: the full name as its logical name, the first 15 bytes as its OS name.
void set_current_thread_name(std::string_view name);

// The logical name of the calling thread; empty when it was never named.
const std::string& current_thread_name();

// Sets the OS name of another thread (its first 15 bytes).
void set_os_thread_name(std::thread& thread, std::string_view name);

// Starts a thread that carries `name` from its start and runs `body` (which may be
// move-only). Throws std::system_error when the thread cannot be started, as std::thread does.
template <typename Body>
std::thread spawn_named_thread(std::string name, Body body) {
  std::string os_name = name;
  std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(name);
    body();
  });
  // Named from outside too, so that the name is visible as soon as this returns.
  set_os_thread_name(thread, os_name);
  return thread;
}

}  // namespace brennox::common
