// Running native code that waits for a stream's delivery thread: that thread takes the interpreter
// lock to call Python and to drop the callable, so whoever waits for it must not hold the lock.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace pyzeda {

inline bool holds_interpreter_lock() { return Py_IsInitialized() && PyGILState_Check(); }

// Runs `work` with the interpreter lock released if the calling thread holds it.
template <typename Work>
void without_interpreter_lock(Work&& work) {
  if (holds_interpreter_lock()) {
    pybind11::gil_scoped_release release;
    std::forward<Work>(work)();
  } else {
    std::forward<Work>(work)();
  }
}

}  // namespace pyzeda
