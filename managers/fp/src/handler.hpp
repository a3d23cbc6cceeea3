// OkDevice::handler: owns the unit's FrontPanel handle and runs the worker that makes every
// FrontPanel call for it: commands from the queue, then the read streams, pass after pass.
#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "ok_buffer.hpp"
#include "ok_device.hpp"
#include "stream.hpp"

class OkDevice::handler {
 public:
  explicit handler(std::unique_ptr<Panel> panel_);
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

  moodycamel::ConcurrentQueue<CmdVariant> queue;
  OkBuffer buffer;
  std::unique_ptr<Panel> panel;
  std::mutex mutex;
  std::vector<DataStreamHandler> streams;
  std::jthread thread;

 private:
  void work(std::stop_token stop);
  // Performs up to `limit` queued commands while `go_on` holds; returns how many.
  template <typename Condition>
  int perform_commands(int limit, Condition go_on);
  void stop_requested_streams();
  void stop_all_streams();
  void pump();
};
