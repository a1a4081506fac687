#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pybind/gil.h"
#include "tokenizer/jieba/limonp/Logging.h"

namespace vorda::typing::text::pybind {

namespace detail_log {

// Writes line to the Python object stream (sys.stderr); false if that failed.
// Text that is UTF-8 goes through the stream's own write; other bytes (a
// quoted resource line need not be UTF-8) go to its binary buffer unchanged
// where it has one, else as text with \xNN escapes.
inline bool WriteLine(PyObject* stream, const std::string& line) {
  const Py_ssize_t size = static_cast<Py_ssize_t>(line.size());
  PyObject* text = PyUnicode_DecodeUTF8(line.data(), size, nullptr);
  PyObject* result = nullptr;
  if (text != nullptr) {
    result = PyObject_CallMethod(stream, "write", "O", text);
  } else {
    PyErr_Clear();
    PyObject* buffer = PyObject_GetAttrString(stream, "buffer");
    if (buffer != nullptr) {
      // What the text layer holds must come out first.
      PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
      Py_XDECREF(flushed);
      result = flushed != nullptr ? PyObject_CallMethod(buffer, "write", "y#", line.data(), size)
                                  : nullptr;
      if (result != nullptr) {
        Py_DECREF(result);
        result = PyObject_CallMethod(buffer, "flush", nullptr);
      }
      Py_DECREF(buffer);
    } else {
      PyErr_Clear();
      text = PyUnicode_DecodeUTF8(line.data(), size, "backslashreplace");
      if (text != nullptr) result = PyObject_CallMethod(stream, "write", "O", text);
    }
  }
  Py_XDECREF(text);
  if (result == nullptr) return false;
  Py_DECREF(result);
  result = PyObject_CallMethod(stream, "flush", nullptr);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

}  // namespace detail_log

// The engine's log sink inside Python: each line goes to Python's own
// sys.stderr, so that contextlib.redirect_stderr, pytest's capture and any
// replacement stream see it, and nobody needs to redirect file descriptor 2
// of the whole process. Lines come from the constructor (lock held) and from
// cuts (lock released): the lock is taken when the thread lacks it. While
// the interpreter shuts down, or when sys.stderr is None or fails, the line
// goes to the process's standard error as before.
inline void WriteToPythonStderr(const std::string& line) {
  if (!Py_IsInitialized() || InterpreterFinalizing()) {
    return limonp::WriteToStandardError(line);
  }
  bool written = false;
  {
    const PyGILState_STATE gil = PyGILState_Ensure();
    // An exception being raised while the line is written (a failed check
    // throws after logging) must survive the stream's own calls.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    if (stream != nullptr && stream != Py_None) {
      Py_INCREF(stream);
      written = detail_log::WriteLine(stream, line);
      Py_DECREF(stream);
      if (!written) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    PyGILState_Release(gil);
  }
  if (!written) limonp::WriteToStandardError(line);
}

}  // namespace vorda::typing::text::pybind
