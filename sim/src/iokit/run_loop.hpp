// Run loops and notification ports of the stand-in. A completion is a message queued on a port;
// only the thread whose run loop holds that port's source dispatches it, inside
// CFRunLoopRunInMode. Waiting blocks on a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cf_object.hpp"

namespace zeda::sim {

using clock = std::chrono::steady_clock;

// What a message that waits for the unit becomes when its time has come.
struct resolution {
  enum class outcome { complete, retry, drop };
  outcome kind = outcome::drop;
  IOReturn result = kIOReturnSuccess;
  clock::time_point retry_at{};
};

struct port_message {
  IOAsyncCallback0 callout = nullptr;
  void* refcon = nullptr;
  IOReturn result = kIOReturnSuccess;
  int service = -1;  // for traces
  // Guarded by the run-loop lock from here on.
  clock::time_point ready_at{};
  // Called without the lock once ready_at has passed, on the dispatching thread; empty: the
  // message is ready with `result`.
  std::function<resolution(clock::time_point)> resolve;
  IONotificationPort* port = nullptr;  // null once dispatched, cancelled or its port destroyed
  bool resolving = false;
  uint64_t schedule_version = 0;  // a reschedule during a resolve wins over its retry time
};

// Queues a message on the port of that name; false (and nothing queued) when there is none.
bool post_message(mach_port_t port, const std::shared_ptr<port_message>& message);
// Moves the time at which a queued message is looked at again.
void reschedule_message(const std::shared_ptr<port_message>& message, clock::time_point ready_at);
// Takes a message off its port, if it is still queued.
void cancel_message(const std::shared_ptr<port_message>& message);
bool port_exists(mach_port_t port);
int live_ports();
int live_messages();

}  // namespace zeda::sim

struct __CFRunLoop : zeda::sim::cf_object {
  __CFRunLoop() : cf_object(zeda::sim::cf_kind::run_loop, false) {}
  struct attachment {
    __CFRunLoopSource* source;
    std::string mode;
  };
  std::vector<attachment> sources;
  std::condition_variable wake;
  bool stop_requested = false;
};

struct __CFRunLoopSource : zeda::sim::cf_object {
  explicit __CFRunLoopSource(IONotificationPort* p)
      : cf_object(zeda::sim::cf_kind::run_loop_source, false), port(p) {}
  IONotificationPort* const port;
  std::vector<__CFRunLoop*> run_loops;  // each run loop that holds this source, once
};

struct IONotificationPort {
  IONotificationPort(mach_port_t n) : name(n), source(this) {}
  const mach_port_t name;
  __CFRunLoopSource source;
  std::deque<std::shared_ptr<zeda::sim::port_message>> queue;
};
