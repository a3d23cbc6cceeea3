// Running native code that waits for a stream's delivery thread: that thread takes the interpreter
// lock to call Python and to drop the callable, so whoever waits for it must not hold the lock.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace pyzeda {

// Whether the calling thread holds the lock, from its own thread state: PyGILState_Check() answers
// 1 for every thread once a sub-interpreter has been made.
inline bool holds_interpreter_lock() {
  if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  // Before 3.12 the current thread state is the lock holder's, whichever thread that is.
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
}

// Runs `work` with the interpreter lock released if the calling thread holds it. The lock is taken
// back by a plain call, not by a destructor: a thread that the interpreter ends there at exit
// unwinds instead of terminating the process.
template <typename Work>
void without_interpreter_lock(Work&& work) {
  if (!holds_interpreter_lock()) {
    std::forward<Work>(work)();
    return;
  }
  PyThreadState* state = PyEval_SaveThread();
  try {
    std::forward<Work>(work)();
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
  PyEval_RestoreThread(state);
}

}  // namespace pyzeda
