// Threads that could not be joined where they were let go: a plug-in's worker whose stream or
// device was destroyed from its own callback. They are joined later, those already finished
// whenever another one comes in, the rest by join_all(), so that none still runs plug-in code
// once its owner is gone. Each plug-in compiles its own copy.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zeda {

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

}  // namespace zeda
