// The worker of a USB device: passes of at most 64 commands, each followed by the stream pump.
#include "handler.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace {

constexpr int commands_per_pass = 64;

}  // namespace

OkDevice::handler::handler(std::unique_ptr<Panel> panel_)
    : queue(1024), panel(std::move(panel_)), thread([this] { run(); }) {}

OkDevice::handler::~handler() {
  stop_worker();
  if (panel) {
    panel->ResetFPGA();
    panel->Close();
  }
}

void OkDevice::handler::stop_worker() {
  // The thread is no longer joinable once release_panel() has joined it or let_go() has moved it
  // away, so a later call, such as the destructor's, returns here.
  if (!thread.joinable()) return;
  stopping.request_stop();
  thread.join();
}

std::unique_ptr<Panel> OkDevice::handler::release_panel() {
  stop_worker();
  return std::move(panel);
}

void OkDevice::handler::let_go(std::unique_ptr<handler> self, zeda::released_threads& into) {
  self->stopping.request_stop();
  // This runs on the worker itself, so run() reads the flag only after it is set.
  self->destroyed_by_worker = true;
  into.adopt(std::move(self->thread), self->finished);
  self.release();  // the worker destroys it in run()
}

void OkDevice::handler::run() {
  const zeda::plugin_thread_scope plugin_thread;
  // A copy of the shared pointer, because the member is gone after "delete this".
  const auto done = finished;
  work(stopping.get_token());
  if (destroyed_by_worker) delete this;
  done->store(true);
}

template <typename Condition>
int OkDevice::handler::perform_commands(int limit, Condition go_on) {
  int performed = 0;
  CmdVariant command;
  // The limit and go_on() are tested before the dequeue, so no command is taken off the queue and
  // then dropped. A limit of -1 never equals the count, so the loop runs until the queue is empty.
  while (performed != limit && go_on() && queue.try_dequeue(command)) {
    std::visit([this](auto& cmd) { cmd.resolve(*panel); }, command);
    ++performed;
  }
  return performed;
}

void OkDevice::handler::work(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int performed = perform_commands(commands_per_pass, [&] { return !stop.stop_requested(); });
    if (performed == commands_per_pass) spdlog::warn("Unable to keep up with events");
    std::lock_guard lock(mutex);
    stop_requested_streams();
    if (!streams.empty()) pump();
  }
  // Commands still queued are performed, so callers waiting on their futures get a result.
  perform_commands(-1, [] { return true; });
  std::lock_guard lock(mutex);
  stop_all_streams();
}
