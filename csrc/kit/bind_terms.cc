// The tokenizer's per-word filter and bigrams. Both walk Python strings the
// engine's cut has just made, so they run with the interpreter lock held:
// what they save is the interpreter's own loop, one bytecode step a word.
#include <Python.h>

#include <cstdint>
#include <unordered_map>

#include "kit/bindings.h"
#include "kit/terms.h"

namespace py = pybind11;

namespace vorda::kit {
namespace {

bool HasLetterOrDigit(PyObject* word) {
  const int kind = PyUnicode_KIND(word);
  const void* data = PyUnicode_DATA(word);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(word);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, i))) return true;
  }
  return false;
}

bool IsLineFeed(PyObject* word) {
  return PyUnicode_GET_LENGTH(word) == 1 && PyUnicode_READ_CHAR(word, 0) == '\n';
}

// The words that are neither in `dropped` nor without a letter or digit, in
// order; a line feed is kept (it separates the texts of a batch).
py::list KeptWords(const py::list& words, const py::set& dropped) {
  py::list kept;
  for (const py::handle& item : words) {
    PyObject* word = item.ptr();
    if (!PyUnicode_Check(word)) throw py::type_error("words must be str");
    if (IsLineFeed(word)) {
      kept.append(item);
      continue;
    }
    const int in_dropped = PySet_Contains(dropped.ptr(), word);
    if (in_dropped < 0) throw py::error_already_set();
    if (!in_dropped && HasLetterOrDigit(word)) kept.append(item);
  }
  return kept;
}

// Pairs made before, shared: a text repeats most of its pairs, and a shared
// string is neither allocated nor hashed nor encoded again. Guarded by the
// interpreter lock; emptied when it grows past kMaxPairs.
constexpr size_t kMaxPairs = size_t{1} << 20;
std::unordered_map<uint64_t, py::object>& PairCache() {
  static auto* cache = new std::unordered_map<uint64_t, py::object>();  // never freed: outlives the interpreter
  return *cache;
}

// The string of two characters, from the cache or made in place.
const py::object& Pair(Py_UCS4 first, Py_UCS4 second) {
  auto& cache = PairCache();
  const uint64_t key = (uint64_t{first} << 32) | second;
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  if (cache.size() >= kMaxPairs) cache.clear();
  PyObject* text = PyUnicode_New(2, first > second ? first : second);
  if (text == nullptr) throw py::error_already_set();
  const int kind = PyUnicode_KIND(text);
  void* data = PyUnicode_DATA(text);
  PyUnicode_WRITE(kind, data, 0, first);
  PyUnicode_WRITE(kind, data, 1, second);
  return cache.emplace(key, py::reinterpret_steal<py::object>(text)).first->second;
}

// The overlapping pairs of Chinese characters of each run of consecutive words.
py::list CjkBigrams(const py::list& words) {
  py::list pairs;
  BigramRun run;
  for (const py::handle& item : words) {
    PyObject* word = item.ptr();
    if (!PyUnicode_Check(word)) throw py::type_error("words must be str");
    const int kind = PyUnicode_KIND(word);
    const void* data = PyUnicode_DATA(word);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(word);
    for (Py_ssize_t i = 0; i < length; ++i) {
      const char32_t c = static_cast<char32_t>(PyUnicode_READ(kind, data, i));
      if (!run.Push(c)) continue;
      pairs.append(Pair(static_cast<Py_UCS4>(run.First()), static_cast<Py_UCS4>(c)));
    }
  }
  return pairs;
}

}  // namespace

void BindTerms(py::module_& m) {
  m.def("kept_words", &KeptWords, py::arg("words"), py::arg("dropped"));
  m.def("cjk_bigrams", &CjkBigrams, py::arg("words"));
}

}  // namespace vorda::kit
