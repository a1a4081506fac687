#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>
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

// The strs of the words of two to four characters made last, in a
// direct-mapped table: a word that comes again (most words of running text
// are the same few thousand) takes the str in its slot rather than a new one.
// A miss makes the str and takes the slot. Interpreter lock held, as above;
// memory is bounded by the table: 16,384 strs of at most four characters.
class ShortWords {
 public:
  static constexpr Py_ssize_t kLongest = 4;

  // A new reference to the str of characters [start, start + length) of
  // the str `source` (2 <= length <= kLongest), or nullptr with a Python
  // error set.
  PyObject* Get(PyObject* source, Py_ssize_t start, Py_ssize_t length) {
    if (closed_) return PyUnicode_Substring(source, start, start + length);
    const int kind = PyUnicode_KIND(source);
    const void* data = PyUnicode_DATA(source);
    std::uint64_t hash = 0;
    for (Py_ssize_t i = 0; i < length; ++i) hash = hash * 0x10FFFF + PyUnicode_READ(kind, data, start + i);
    if (slots_.empty()) slots_.assign(kSlots, nullptr);
    PyObject*& slot = slots_[(hash * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
    if (slot == nullptr || !Holds(slot, kind, data, start, length)) {
      PyObject* word = PyUnicode_Substring(source, start, start + length);
      if (word == nullptr) return nullptr;
      Py_XSETREF(slot, word);
    }
    Py_INCREF(slot);
    return slot;
  }

  void Close() {
    closed_ = true;
    for (PyObject*& slot : slots_) Py_CLEAR(slot);
    slots_ = {};
  }

 private:
  static constexpr int kSlotBits = 14;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

  static bool Holds(PyObject* word, int kind, const void* data, Py_ssize_t start, Py_ssize_t length) {
    if (PyUnicode_GET_LENGTH(word) != length) return false;
    const int word_kind = PyUnicode_KIND(word);
    const void* word_data = PyUnicode_DATA(word);
    for (Py_ssize_t i = 0; i < length; ++i) {
      if (PyUnicode_READ(word_kind, word_data, i) != PyUnicode_READ(kind, data, start + i)) return false;
    }
    return true;
  }

  std::vector<PyObject*> slots_;
  bool closed_ = false;
};

}  // namespace vorda::typing::text::pybind
