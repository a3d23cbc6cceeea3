// The plug-in's threads against its unloading. Threads that could not be joined where they were
// let go (a worker whose stream or device was destroyed from its own callback) are joined later,
// those already finished whenever another one comes in, the rest by join_all(), so that none
// still runs plug-in code once its owner is gone; a manager that ends on a thread of the plug-in
// keeps the plug-in loaded instead. Each plug-in compiles its own copy.
#pragma once

#include <dlfcn.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "zeda/plugin.hpp"

namespace zeda {

// Marks the calling thread, for the scope's life, as one the plug-in started (a stream or device
// worker, which runs host callbacks). A registry rather than a thread-local: a plug-in's dynamic
// TLS would outlive its unloading in every thread that touched it.
class plugin_thread_scope {
 public:
  plugin_thread_scope() {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    r.threads.push_back(std::this_thread::get_id());
  }
  ~plugin_thread_scope() {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    std::erase(r.threads, std::this_thread::get_id());
  }
  plugin_thread_scope(const plugin_thread_scope&) = delete;
  plugin_thread_scope& operator=(const plugin_thread_scope&) = delete;

  static bool current() {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    return std::ranges::find(r.threads, std::this_thread::get_id()) != r.threads.end();
  }

 private:
  struct threads_of_the_plugin {
    // A thread let go to finish on its own may be the last to have used it.
    ~threads_of_the_plugin() { std::lock_guard guard(mutex); }
    std::mutex mutex;
    std::vector<std::thread::id> threads;
  };
  static threads_of_the_plugin& registry() {
    static threads_of_the_plugin r;
    return r;
  }
};

class released_threads {
 public:
  struct held {
    std::thread thread;
    // Set by the thread as its last step; from then on joining it does not wait.
    std::shared_ptr<const std::atomic<bool>> finished;
  };

  released_threads() = default;
  ~released_threads() { join_all(); }
  released_threads(const released_threads&) = delete;
  released_threads& operator=(const released_threads&) = delete;

  void adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
    adopt(held{std::move(thread), std::move(finished)});
  }

  void adopt(held entry) {
    std::lock_guard guard(mutex);
    join_finished_locked();
    try {
      threads.reserve(threads.size() + 1);
    } catch (const std::bad_alloc&) {
      // Without room to keep it, the thread can only be left to finish on its own.
      entry.thread.detach();
      return;
    }
    threads.push_back(std::move(entry));
  }

  void join_finished() {
    std::lock_guard guard(mutex);
    join_finished_locked();
  }

  // The calling thread, taken out, since it cannot join itself; empty when it is not held here.
  std::optional<held> take_current() {
    std::lock_guard guard(mutex);
    auto found = std::ranges::find(threads, std::this_thread::get_id(),
                                   [](const held& e) { return e.thread.get_id(); });
    if (found == threads.end()) return std::nullopt;
    held entry = std::move(*found);
    threads.erase(found);
    return entry;
  }

  // Not from a thread held here (take it out first).
  void join_all() {
    std::vector<held> joining;
    {
      std::lock_guard guard(mutex);
      joining.swap(threads);
    }
    for (auto& e : joining) e.thread.join();
  }

 private:
  void join_finished_locked() {
    std::erase_if(threads, [](held& e) {
      if (!e.finished->load()) return false;
      e.thread.join();
      return true;
    });
  }

  std::mutex mutex;
  std::vector<held> threads;
};

// Keeps the plug-in mapped for the rest of the process, for a thread that still runs its code
// after the loader has let go of it.
inline void keep_plugin_loaded() {
  const auto path = plugin_location();
  if (!dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
    spdlog::error("Cannot keep {} loaded: {}", path.native(), dlerror());
  }
}

// The manager's end: no handed-on thread may outlive it, since the loader unloads the plug-in
// right after. When a callback lets go of the manager, its thread cannot be waited for: it
// finishes on its own, and the plug-in stays loaded.
inline void join_at_manager_end(released_threads& threads) {
  auto self = threads.take_current();
  if (self || plugin_thread_scope::current()) keep_plugin_loaded();
  if (self) self->thread.detach();
  threads.join_all();
}

}  // namespace zeda
