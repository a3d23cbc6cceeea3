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
#include <thread>
#include <utility>
#include <vector>

namespace zeda {

class released_threads {
 public:
  // `finished` is set by the thread as its last step; from then on joining it does not wait.
  void adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
    std::lock_guard guard(mutex);
    std::erase_if(threads, [](entry& e) {
      if (!e.finished->load()) return false;
      e.thread.join();
      return true;
    });
    try {
      threads.reserve(threads.size() + 1);
    } catch (const std::bad_alloc&) {
      // Without room to keep it, the thread can only be left to finish on its own.
      thread.detach();
      return;
    }
    threads.push_back({std::move(thread), std::move(finished)});
  }

  void join_all() {
    std::vector<entry> joining;
    {
      std::lock_guard guard(mutex);
      joining.swap(threads);
    }
    for (auto& e : joining) e.thread.join();
  }

 private:
  struct entry {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> finished;
  };
  std::mutex mutex;
  std::vector<entry> threads;
};

}  // namespace zeda
