// The stream that a Python DataStream object owns. Ending a stream waits for its delivery thread,
// which needs the interpreter lock, so the stream is always ended without the lock, and never by
// its own delivery thread; it keeps its Device (whose connection it uses) alive until the stream is
// gone; and no stream outlives the interpreter: those still running at exit are ended, later ones
// are refused.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "zeda/device.hpp"

namespace pyzeda {

class StreamEnd;

class GuardedStream final : public zeda::Device::DataStream {
 public:
  // Takes a reference to the Python Device; the stream itself follows with adopt(). Throws
  // std::runtime_error once the interpreter has begun to exit.
  explicit GuardedStream(pybind11::object owner);
  // Released on the stream's own delivery thread (by its callback, or by the collector running
  // there), the stream is ended and its Device released by another thread.
  ~GuardedStream() override;

  // Takes over the running stream, whose callback delivers on the thread that `delivery` names
  // (AsyncCallback::delivery). False, leaving the stream with the caller, when the exit hook
  // has already ended this stream.
  bool adopt(std::unique_ptr<zeda::Device::DataStream>& stream, std::uint64_t delivery) noexcept;
  // Ends and destroys the stream, then drops the reference to the Device. Called with the
  // interpreter lock held, it releases the lock meanwhile and takes it back by a plain call.
  // Throws std::runtime_error when called from the stream's own callback.
  void stop() override;

 private:
  void let_go_of_device() noexcept;

  std::shared_ptr<StreamEnd> end;
  pybind11::object device;
  std::uint64_t delivery = 0;
};

// The message of a stream refused because the interpreter exits.
inline constexpr const char* shutting_down =
    "Cannot start a stream: the interpreter is shutting down";

}  // namespace pyzeda
