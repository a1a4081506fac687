// The tokenizer's per-word filter, folding and bigrams. They walk Python strings the
// engine's cut has just made, so they run with the interpreter lock held:
// what they save is the interpreter's own loop, one bytecode step a word.
#include <Python.h>

#include <cstdint>
#include <vector>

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

// Pairs made before, shared: a text repeats most of its pairs, and a shared
// string is neither allocated nor hashed nor encoded again. One slot a hash
// value, a newcomer taking the place of what was there, so the table stays
// small and a lookup is one probe. Guarded by the interpreter lock.
class PairTable {
 public:
  // The string of two characters, from the table or made in place (borrowed).
  PyObject* Get(Py_UCS4 first, Py_UCS4 second) {
    const uint64_t key = (uint64_t{first} << 32) | second;  // never 0: both are Chinese characters
    Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    if (slot.key == key) return slot.text;
    PyObject* text = PyUnicode_New(2, first > second ? first : second);
    if (text == nullptr) throw py::error_already_set();
    const int kind = PyUnicode_KIND(text);
    void* data = PyUnicode_DATA(text);
    PyUnicode_WRITE(kind, data, 0, first);
    PyUnicode_WRITE(kind, data, 1, second);
    Py_XDECREF(slot.text);
    slot = {key, text};
    return text;
  }

 private:
  static constexpr int kBits = 17;
  struct Slot {
    uint64_t key = 0;
    PyObject* text = nullptr;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(size_t{1} << kBits);
};

PairTable& Pairs() {
  static auto* table = new PairTable();  // never freed: it may outlive the interpreter
  return *table;
}

// Appends the pairs that a word's characters complete in `run`.
void AddPairs(PyObject* word, BigramRun& run, py::list& pairs) {
  PairTable& table = Pairs();
  const int kind = PyUnicode_KIND(word);
  const void* data = PyUnicode_DATA(word);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(word);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const char32_t c = static_cast<char32_t>(PyUnicode_READ(kind, data, i));
    if (!run.Push(c)) continue;
    if (PyList_Append(pairs.ptr(), table.Get(static_cast<Py_UCS4>(run.First()), static_cast<Py_UCS4>(c))) < 0) {
      throw py::error_already_set();
    }
  }
}

PyObject* CheckedWord(const py::handle& item) {
  PyObject* word = item.ptr();
  if (!PyUnicode_Check(word)) throw py::type_error("words must be str");
  return word;
}

// Appends each Chinese character of a word of two or more characters. The
// words a dictionary does not know are what the HMM made of single
// characters: a guess, so its characters are kept as terms too.
void AddCharacters(PyObject* word, py::list& characters) {
  const int kind = PyUnicode_KIND(word);
  const void* data = PyUnicode_DATA(word);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(word);
  if (length < 2) return;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (!IsCjk(static_cast<char32_t>(c))) continue;
    py::object character = py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!character || PyList_Append(characters.ptr(), character.ptr()) < 0) throw py::error_already_set();
  }
}

// Whether `known` (a set, or None for no such test) lacks the word.
bool IsUnknown(const py::object& known, PyObject* word) {
  if (known.is_none()) return false;
  const int found = PySet_Contains(known.ptr(), word);
  if (found < 0) throw py::error_already_set();
  return !found;
}

// The overlapping pairs of Chinese characters of each run of consecutive words.
py::list CjkBigrams(const py::list& words) {
  py::list pairs;
  BigramRun run;
  for (const py::handle& item : words) AddPairs(CheckedWord(item), run, pairs);
  return pairs;
}

// A word in the folded script: from `memo`, else made by `fold` and remembered
// (the memo is emptied when it reaches `memo_limit` words).
py::object Folded(const py::handle& word, const py::dict& memo, const py::object& fold, Py_ssize_t memo_limit) {
  PyObject* known = PyDict_GetItemWithError(memo.ptr(), word.ptr());
  if (known != nullptr) return py::reinterpret_borrow<py::object>(known);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object folded = fold(word);
  if (!PyUnicode_Check(folded.ptr())) throw py::type_error("fold must return str");
  if (PyDict_Size(memo.ptr()) >= memo_limit) PyDict_Clear(memo.ptr());
  memo[word] = folded;
  return folded;
}

// The terms of each text of a cut: the words are split at line feed words
// (one list a text), without those in `dropped` or without a letter or digit, mapped through `fold`
// when one is given, and followed, with `bigrams`, by the pairs of Chinese
// characters of each run of kept words (a stop word left out does not end
// a run; punctuation and any other character does), and, given a `known`
// set, by the characters of each kept word not in it (tested as written).
py::list TextTerms(const py::list& words, const py::set& dropped, const py::object& fold_memo,
                   const py::object& fold, bool bigrams, Py_ssize_t memo_limit, const py::object& known) {
  if (!known.is_none() && !PyAnySet_Check(known.ptr())) throw py::type_error("known must be a set or None");
  const bool folding = !fold.is_none();
  py::dict memo = folding ? fold_memo.cast<py::dict>() : py::dict();
  py::list texts;
  py::list terms;
  py::list pairs;
  BigramRun run;
  auto finish_text = [&]() {
    if (PyList_SetSlice(terms.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, pairs.ptr()) < 0) throw py::error_already_set();
    texts.append(terms);
    terms = py::list();
    pairs = py::list();
    run.Break();
  };
  for (const py::handle& item : words) {
    PyObject* word = CheckedWord(item);
    if (IsLineFeed(word)) {
      finish_text();
      continue;
    }
    if (!HasLetterOrDigit(word)) {  // punctuation, even where it is a stop word
      run.Break();
      continue;
    }
    const int in_dropped = PySet_Contains(dropped.ptr(), word);
    if (in_dropped < 0) throw py::error_already_set();
    if (in_dropped) continue;
    py::object term = folding ? Folded(item, memo, fold, memo_limit) : py::reinterpret_borrow<py::object>(item);
    if (bigrams) AddPairs(term.ptr(), run, pairs);
    if (IsUnknown(known, word)) AddCharacters(term.ptr(), pairs);
    terms.append(term);
  }
  finish_text();
  return texts;
}

}  // namespace

void BindTerms(py::module_& m) {
  m.def("cjk_bigrams", &CjkBigrams, py::arg("words"));
  m.def("text_terms", &TextTerms, py::arg("words"), py::arg("dropped"), py::arg("fold_memo"), py::arg("fold"),
        py::arg("bigrams"), py::arg("memo_limit"), py::arg("known") = py::none());
}

}  // namespace vorda::kit
