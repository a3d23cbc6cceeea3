#include "py_data_stream.hpp"

#include <pybind11/stl.h>

#include <optional>

#include "py_guarded_stream.hpp"

namespace py = pybind11;

namespace pyzeda {

namespace {

// The module's own streams release the lock themselves and drop their Device under it afterwards.
void stop(DataStream& stream) {
  if (auto* guarded = dynamic_cast<GuardedStream*>(&stream)) {
    guarded->stop();
  } else {
    without_interpreter_lock([&] { stream.stop(); });
  }
}

}  // namespace

void register_data_stream(py::module_& module) {
  py::class_<DataStream, PyDataStream, DataStreamHolder>(module, "DataStream")
      .def("stop", &stop)
      .def(
          "__enter__", [](DataStream& stream) -> DataStream& { return stream; },
          py::return_value_policy::reference)
      .def("__exit__", [](DataStream& stream, const std::optional<py::type>&,
                          const std::optional<py::object>&, const std::optional<py::object>&) {
        // The arguments are references: nothing touches Python while the lock is released.
        stop(stream);
      });
}

}  // namespace pyzeda
