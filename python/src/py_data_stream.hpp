// DataStream: the Python object that owns a running read stream. Ending a stream joins the
// module's delivery thread, which takes the interpreter lock to call Python and to drop the
// callable, so the holder always ends the stream with the lock released.
#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "interpreter_lock.hpp"
#include "zeda/device.hpp"

namespace pyzeda {

using DataStream = zeda::Device::DataStream;

struct data_stream_deleter {
  void operator()(DataStream* stream) const noexcept {
    without_interpreter_lock([stream] { delete stream; });
  }
};

// The holder of the Python DataStream: releasing the object while the stream runs must not
// deadlock with the delivery thread.
using DataStreamHolder = std::unique_ptr<DataStream, data_stream_deleter>;

// Registered as the alias of DataStream; never made, since DataStream has no constructor.
class PyDataStream : public DataStream {};

void register_data_stream(pybind11::module_& module);

}  // namespace pyzeda

namespace pybind11::detail {

// A stream as devices return it (std::unique_ptr with the default deleter) becomes a DataStream
// object under DataStreamHolder; the registered holder type must be the one handed over.
template <>
class type_caster<std::unique_ptr<pyzeda::DataStream>> {
 public:
  static constexpr auto name = make_caster<pyzeda::DataStreamHolder>::name;

  static handle cast(std::unique_ptr<pyzeda::DataStream>&& stream, return_value_policy policy,
                     handle parent) {
    return make_caster<pyzeda::DataStreamHolder>::cast(pyzeda::DataStreamHolder(stream.release()),
                                                       policy, parent);
  }
};

}  // namespace pybind11::detail
