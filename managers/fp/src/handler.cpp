// The worker of a USB device: passes of at most 64 commands, each followed by the stream pump.
#include "handler.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace {

constexpr int commands_per_pass = 64;

}  // namespace

// The thread is the last member declared, so the queue, panel, mutex and streams exist before
// work() first touches them.
OkDevice::handler::handler(std::unique_ptr<Panel> panel_)
    : queue(1024), panel(std::move(panel_)), thread([this](std::stop_token stop) { work(stop); }) {}

OkDevice::handler::~handler() {
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
  // The panel is null after release_panel(), which leaves the board configured and open for the
  // next handler.
  if (panel) {
    panel->ResetFPGA();
    panel->Close();
  }
}

std::unique_ptr<Panel> OkDevice::handler::release_panel() {
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
  return std::move(panel);
}

template <typename Condition>
int OkDevice::handler::perform_commands(int limit, Condition go_on) {
  int performed = 0;
  CmdVariant command;
  // The limit and go_on are tested before dequeuing, so no command is taken and then dropped. A
  // limit of -1 is never reached and drains the queue.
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
  // Commands still queued at the stop are performed, so operations waiting on them get results.
  perform_commands(-1, [] { return true; });
  std::lock_guard lock(mutex);
  stop_all_streams();
}
