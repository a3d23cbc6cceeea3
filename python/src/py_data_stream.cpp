/*
 * Binds DataStream so that stop() and leaving a with block both stop the stream with the
 * interpreter lock released.
 */
#include "py_data_stream.hpp"

#include <pybind11/stl.h>

#include <optional>

namespace py = pybind11;

namespace pyzeda {

void register_data_stream(py::module_& module) {
  // No constructor is bound, so Python cannot make a stream itself. __exit__ returns None, so an
  // exception raised in the with block propagates.
  py::class_<DataStream, PyDataStream, DataStreamHolder>(module, "DataStream")
      .def("stop", [](DataStream& stream) { without_interpreter_lock([&] { stream.stop(); }); })
      .def(
          "__enter__", [](DataStream& stream) -> DataStream& { return stream; },
          py::return_value_policy::reference)
      .def("__exit__", [](DataStream& stream, const std::optional<py::type>&,
                          const std::optional<py::object>&, const std::optional<py::object>&) {
        // The arguments are references: nothing touches Python while the lock is released.
        without_interpreter_lock([&] { stream.stop(); });
      });
}

}  // namespace pyzeda
