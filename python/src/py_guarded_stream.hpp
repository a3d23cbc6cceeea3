// The stream that a Python DataStream object owns. Ending a stream waits for its delivery thread,
// which needs the interpreter lock, so the stream is always ended without the lock; it keeps its
// Device (whose connection it uses) alive; and a stream still running when the interpreter exits
// is ended before the interpreter goes away.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "zeda/device.hpp"

namespace pyzeda {

class StreamEnd;

class GuardedStream final : public zeda::Device::DataStream {
 public:
  // Takes a reference to the Python Device; the stream itself follows with adopt().
  explicit GuardedStream(pybind11::object owner);
  ~GuardedStream() override;

  void adopt(std::unique_ptr<zeda::Device::DataStream> stream) noexcept;
  void stop() override;

 private:
  std::shared_ptr<StreamEnd> end;
  pybind11::object device;
};

}  // namespace pyzeda
