/*
 * Delivers timed completion messages to callbacks on the threads that run a run loop. post_message
 * puts a message on a named port and wakes the loops that hold the port's source;
 * CFRunLoopRunInMode then picks a due message, lets its resolve function settle the outcome, takes
 * it off the queue and calls the callback. One global mutex guards ports, queues, attachments and
 * stop flags, and it is left during resolve and callback. Loops and sources point at each other,
 * so both sides have to be updated together.
 */
#include "run_loop.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "io_objects.hpp"
#include "trace.hpp"

namespace zeda::sim {
namespace {

constexpr std::string_view default_mode = "kCFRunLoopDefaultMode";
constexpr std::string_view common_modes = "kCFRunLoopCommonModes";

struct hub {
  std::mutex mutex;
  std::unordered_map<mach_port_t, IONotificationPort*> ports;
  // Messages queued on all ports together. It changes only along with a queue, in post_message and
  // unqueue.
  int messages = 0;
};

hub& the_hub() {
  static auto* instance = new hub;  // run loops of threads ending at exit still use it
  return *instance;
}

// Removes a run loop from the bookkeeping when its thread ends.
struct run_loop_owner {
  __CFRunLoop* loop = nullptr;
  ~run_loop_owner() {
    if (!loop) return;
    auto& h = the_hub();
    std::lock_guard lock(h.mutex);
    // The back-links must go before the loop is deleted, or a later message would notify a
    // condition variable that no longer exists.
    for (auto& a : loop->sources) std::erase(a.source->run_loops, loop);
    delete loop;
  }
};

// A null mode, or one that is not a string, becomes the empty text, which matches only a source
// attached in the same way.
std::string mode_text(CFStringRef mode) {
  if (!mode) return {};
  const auto& header = cf_checked(mode, "CFRunLoop mode");
  return header.kind == cf_kind::string ? static_cast<const __CFString&>(header).text : "";
}

// The common mode works on the attached side only. A source added under common modes is served by
// a run in the default mode, but one added under the default mode is not served by a run in common
// modes.
bool mode_matches(const std::string& attached, const std::string& running) {
  return attached == running || (attached == common_modes && running == default_mode);
}

void notify(IONotificationPort& port) {
  for (auto* loop : port.source.run_loops) loop->wake.notify_all();
}

// The caller holds the hub lock. A null port means the message was already taken off, so a late
// cancel does nothing and the count drops once per message.
void unqueue(hub& h, const std::shared_ptr<port_message>& message) {
  if (!message->port) return;
  auto& queue = message->port->queue;
  auto it = std::ranges::find(queue, message);
  if (it != queue.end()) {
    queue.erase(it);
    --h.messages;
  }
  message->port = nullptr;
}

// Call it under the lock after each change to loop->sources. A source can be attached in several
// modes but has one back-link per loop: after removal from the default mode, the link stays if a
// common-modes attachment remains.
void refresh_source_links(__CFRunLoopSource& source, __CFRunLoop* loop) {
  bool held = std::ranges::any_of(loop->sources, [&](auto& a) { return a.source == &source; });
  auto it = std::ranges::find(source.run_loops, loop);
  if (held && it == source.run_loops.end()) source.run_loops.push_back(loop);
  if (!held && it != source.run_loops.end()) source.run_loops.erase(it);
}

// Zero, negative and NaN give a deadline of now, which still allows one pass over the queues. The
// cap comes before the cast because a huge number of seconds, such as 1e20, would overflow the
// clock's duration.
clock::time_point deadline_after(double seconds) {
  auto now = clock::now();
  if (!(seconds > 0)) return now;                // also NaN
  constexpr double longest = 365.0 * 24 * 3600;  // far enough to mean "no time-out"
  auto span = std::chrono::duration<double>(std::min(seconds, longest));
  return now + std::chrono::duration_cast<clock::duration>(span);
}

}  // namespace

bool post_message(mach_port_t name, const std::shared_ptr<port_message>& message) {
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  auto it = h.ports.find(name);
  if (it == h.ports.end()) return false;
  message->port = it->second;
  it->second->queue.push_back(message);
  ++h.messages;
  notify(*it->second);
  return true;
}

void reschedule_message(const std::shared_ptr<port_message>& message, clock::time_point ready_at) {
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  message->ready_at = ready_at;
  // Tells a resolve running at this moment that its own retry time is out of date.
  ++message->schedule_version;
  // The waiting loop may be asleep until the old time, so it is woken to work out a new one.
  if (message->port) notify(*message->port);
}

void cancel_message(const std::shared_ptr<port_message>& message) {
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  // If the message is being resolved just now, the null port left behind tells the run loop to
  // discard the outcome.
  unqueue(h, message);
}

bool port_exists(mach_port_t name) {
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  return h.ports.contains(name);
}

int live_ports() {
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  return static_cast<int>(h.ports.size());
}

int live_messages() {
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  return h.messages;
}

}  // namespace zeda::sim

using namespace zeda::sim;

extern "C" {

const CFRunLoopMode kCFRunLoopDefaultMode = __CFStringMakeConstantString("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = __CFStringMakeConstantString("kCFRunLoopCommonModes");

CFRunLoopRef CFRunLoopGetCurrent(void) {
  // Each thread gets its loop on the first call and loses it when the thread ends, so the pointer
  // must not be used beyond that.
  thread_local run_loop_owner owner;
  if (!owner.loop) owner.loop = new __CFRunLoop;
  return owner.loop;
}

void CFRunLoopAddSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (!run_loop || !source) return;
  auto text = mode_text(mode);
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  // The same source in the same mode is attached once; in another mode it gets a second
  // attachment.
  bool present = std::ranges::any_of(run_loop->sources,
                                     [&](auto& a) { return a.source == source && a.mode == text; });
  if (!present) run_loop->sources.push_back({source, text});
  refresh_source_links(*source, run_loop);
  run_loop->wake.notify_all();
}

void CFRunLoopRemoveSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (!run_loop || !source) return;
  auto text = mode_text(mode);
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  // The mode must be equal here: removing from the default mode leaves a common-modes attachment
  // in place, though CFRunLoopContainsSource then still reports the source for the default mode.
  std::erase_if(run_loop->sources, [&](auto& a) { return a.source == source && a.mode == text; });
  refresh_source_links(*source, run_loop);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef run_loop, CFRunLoopSourceRef source,
                                CFRunLoopMode mode) {
  if (!run_loop || !source) return false;
  auto text = mode_text(mode);
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  return std::ranges::any_of(
      run_loop->sources, [&](auto& a) { return a.source == source && mode_matches(a.mode, text); });
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean return_after_source_handled) {
  auto* loop = CFRunLoopGetCurrent();
  auto text = mode_text(mode);
  auto deadline = deadline_after(seconds);
  auto& h = the_hub();
  std::unique_lock lock(h.mutex);
  for (;;) {
    // The request is used up by the run that sees it. A stop made while no run is active ends the
    // next run at once.
    if (loop->stop_requested) {
      loop->stop_requested = false;
      return kCFRunLoopRunStopped;
    }
    bool has_source = false;
    auto now = clock::now();
    auto earliest = clock::time_point::max();
    std::shared_ptr<port_message> ready;
    for (auto& a : loop->sources) {
      if (!mode_matches(a.mode, text)) continue;
      has_source = true;
      for (auto& message : a.source->port->queue) {
        // Another thread whose loop holds the same source may be resolving this message with the
        // lock left, and it must not be dispatched twice.
        if (message->resolving) continue;
        // The first due message in queue order wins, even if a later one became due earlier.
        if (message->ready_at <= now) {
          ready = message;
          break;
        }
        earliest = std::min(earliest, message->ready_at);
      }
      if (ready) break;
    }
    // Comes before the time-out test, so a mode without sources returns at once whatever time was
    // asked for.
    if (!has_source) return kCFRunLoopRunFinished;

    if (ready) {
      if (ready->resolve) {
        // The unit decides now whether the transfer is done; it takes its own lock.
        ready->resolving = true;
        auto version = ready->schedule_version;
        // Resolve may take the unit's lock and may call functions here that need this mutex. The
        // queues can change meanwhile, so the retry and drop paths below start a new scan.
        lock.unlock();
        auto outcome = ready->resolve(now);
        lock.lock();
        ready->resolving = false;
        if (!ready->port) continue;  // cancelled, or its port went away meanwhile
        if (outcome.kind == resolution::outcome::retry) {
          if (ready->schedule_version == version) {
            // A retry lies at least 100 microseconds after now. A unit that answers with a time
            // already past would otherwise make this loop spin.
            ready->ready_at = std::max(outcome.retry_at, now + std::chrono::microseconds(100));
          }
          continue;
        }
        if (outcome.kind == resolution::outcome::drop) {
          unqueue(h, ready);
          continue;
        }
        ready->result = outcome.result;
      }
      // Saved for the trace, because unqueue clears the port pointer.
      auto port_name = ready->port->name;
      unqueue(h, ready);
      // The callback runs without the lock, so it can post messages, stop the loop or add sources.
      // The message is off its queue by now, and the local pointer keeps it alive.
      lock.unlock();
      trace(ZEDA_SIM_OP_DISPATCH, ready->service, 0, port_name, 0, ready->result);
      ready->callout(ready->refcon, ready->result);
      if (return_after_source_handled) return kCFRunLoopRunHandledSource;
      lock.lock();
      continue;
    }

    // Tested only when nothing is ready, so a run of 0 seconds still dispatches messages that are
    // due.
    if (now >= deadline) return kCFRunLoopRunTimedOut;
    // Sleeps until the nearer time: with a deadline in 100 ms and a message due in 30 ms, it wakes
    // after 30. An early or spurious wake only causes another scan.
    loop->wake.wait_until(lock, std::min(deadline, earliest));
  }
}

void CFRunLoopStop(CFRunLoopRef run_loop) {
  if (!run_loop) return;
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  run_loop->stop_requested = true;
  run_loop->wake.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef run_loop) {
  if (!run_loop) return;
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  // Sets no flag: a waiting run scans again and goes back to sleep if nothing is due.
  run_loop->wake.notify_all();
}

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
  auto* port = new IONotificationPort(new_object_name());
  auto& h = the_hub();
  std::lock_guard lock(h.mutex);
  // From here on post_message can find the port by its name.
  h.ports.emplace(port->name, port);
  return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (!notify) return;
  auto& h = the_hub();
  {
    std::lock_guard lock(h.mutex);
    while (!notify->queue.empty()) unqueue(h, notify->queue.front());
    // Each loop drops its attachments to the source before the port is deleted, because the source
    // is part of the port. A waiting run is woken and returns kCFRunLoopRunFinished if this was
    // its last source in that mode.
    for (auto* loop : notify->source.run_loops) {
      std::erase_if(loop->sources, [&](auto& a) { return a.source == &notify->source; });
      loop->wake.notify_all();
    }
    // Later posts to this name return false and queue nothing.
    h.ports.erase(notify->name);
  }
  delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  // The source lives inside the port, so the pointer is good only until IONotificationPortDestroy.
  return notify ? &notify->source : nullptr;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify) {
  return notify ? notify->name : MACH_PORT_NULL;
}

}  // extern "C"
