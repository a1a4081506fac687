#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>

namespace vorda::typing::text::pybind {

// One shared str per character of the Basic Multilingual Plane, made the
// first time a cut returns that character as a word. Words of one character
// are about half of running text: sharing them spares an allocation per
// word, and the caller's set and dict lookups reuse the shared str's cached
// hash. CPython does the same for the Latin-1 characters.
//
// Every member runs with the interpreter lock held, which is what keeps the
// table consistent between threads. Memory is bounded by the plane: at most
// 65,536 strs and 256 pages of pointers, allocated as characters are seen.
class CharacterWords {
 public:
  // A new reference to the str of character `c`, or nullptr with a Python
  // error set.
  PyObject* Get(Py_UCS4 c) {
    if (c > kLastShared || closed_) return PyUnicode_FromOrdinal(static_cast<int>(c));
    std::unique_ptr<Page>& page = pages_[c >> kPageBits];
    if (!page) page = std::make_unique<Page>();  // zero-filled
    PyObject*& slot = (*page)[c & kPageMask];
    if (slot == nullptr) {
      slot = PyUnicode_FromOrdinal(static_cast<int>(c));
      if (slot == nullptr) return nullptr;
    }
    Py_INCREF(slot);
    return slot;
  }

  // Drops the shared strs and makes new ones from then on; called while the
  // interpreter shuts down, so that no str outlives it in this table.
  void Close() {
    closed_ = true;
    for (std::unique_ptr<Page>& page : pages_) {
      if (!page) continue;
      for (PyObject*& slot : *page) Py_CLEAR(slot);
      page.reset();
    }
  }

 private:
  static constexpr Py_UCS4 kLastShared = 0xFFFF;
  static constexpr int kPageBits = 8;
  static constexpr Py_UCS4 kPageMask = (1u << kPageBits) - 1;
  static constexpr std::size_t kPages = (kLastShared + 1) >> kPageBits;
  using Page = std::array<PyObject*, std::size_t{1} << kPageBits>;

  std::array<std::unique_ptr<Page>, kPages> pages_{};
  bool closed_ = false;
};

}  // namespace vorda::typing::text::pybind
