#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <utility>

namespace vorda::typing::text::pybind {

// True once the interpreter has begun to shut down.
inline bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Takes the interpreter lock back after WithoutGil's work. A daemon thread
// that asks for the lock while the interpreter shuts down is ended by the
// interpreter with a forced unwind; run from a destructor (as pybind11's
// gil_scoped_release does) that unwind meets noexcept and aborts the whole
// process. Such a thread is parked instead: it waits, holding nothing, until
// the process has exited. In the short window where shutdown begins after
// the test, the unwind starts here, outside any destructor, and passes.
inline void RetakeGil(PyThreadState* state) {
  if (InterpreterFinalizing()) {
    for (;;) ::pause();
  }
  PyEval_RestoreThread(state);
}

// Runs work with the interpreter lock released and takes it back afterwards,
// also when work throws.
template <typename Work>
void WithoutGil(Work&& work) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    std::forward<Work>(work)();
  } catch (...) {
    RetakeGil(state);
    throw;
  }
  RetakeGil(state);
}

}  // namespace vorda::typing::text::pybind
