// OkDevice::handler: owns the unit's FrontPanel handle and runs the worker that makes every
// FrontPanel call for it: commands from the queue, then the read streams, pass after pass.
#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "ok_buffer.hpp"
#include "ok_device.hpp"
#include "stream.hpp"
#include "zeda/released_threads.hpp"

class OkDevice::handler {
 public:
  explicit handler(std::unique_ptr<Panel> panel_);
  // Ends the worker as release_panel() does, then resets and closes the board.
  ~handler();
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  // Posts a command from the calling thread; a command the queue cannot take breaks its promise.
  template <typename T>
  std::future<typename T::return_t> send_event(T&& command) {
    auto future = command.get_future();
    queue.enqueue(CmdVariant(std::in_place_type<T>, std::move(command)));
    return future;
  }

  std::unique_ptr<OK_DataStream> new_stream(std::uint32_t addr, zeda::StreamCallback&& callback,
                                            std::size_t chunk_size);

  // Ends the worker (queued commands performed, every stream stopped) and gives the handle back;
  // the handler then makes no FrontPanel call in its teardown.
  std::unique_ptr<Panel> release_panel();

  // True on the worker's own thread, where nothing may wait for the worker.
  bool on_worker() const { return std::this_thread::get_id() == thread.get_id(); }

  // On the worker, in place of destroying the handler: the worker ends as the destructor has it
  // end, after the callback it is in has returned, then destroys the handler; its thread goes to
  // `into` for joining.
  static void let_go(std::unique_ptr<handler> self, zeda::released_threads& into);

  moodycamel::ConcurrentQueue<CmdVariant> queue;
  OkBuffer buffer;
  std::unique_ptr<Panel> panel;
  std::mutex mutex;
  std::vector<DataStreamHandler> streams;

 private:
  void run();
  void work(std::stop_token stop);
  void stop_worker();
  // Performs up to `limit` queued commands while `go_on` holds; returns how many.
  template <typename Condition>
  int perform_commands(int limit, Condition go_on);
  void stop_requested_streams();
  void stop_all_streams();
  void pump();

  std::stop_source stopping;
  // Set by the worker as its last step; shared, since a handler let go is gone by then.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  bool destroyed_by_worker = false;  // only the worker touches it once let go
  std::thread thread;                // last: the worker starts on a complete handler
};
