#include "pybind/bind_bm25/bind_bm25_impl.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pybind/constructed.h"
#include "search/bm25/bm25.h"

namespace pybind11::detail {

// Methods of an instance whose __init__ never ran raise TypeError.
template <>
class type_caster<vorda::typing::text::BM25>
    : public vorda::typing::text::pybind::ConstructedCaster<vorda::typing::text::BM25> {};

}  // namespace pybind11::detail

namespace vorda::typing::text::pybind {

// String tokens together with the Python sequence they came from, so that
// results can be keyed by the caller's own str objects. The tokens of a list
// or tuple of exact str borrow the UTF-8 text that each str keeps, which
// lives as long as the sequence holds the str (the whole call, since the
// interpreter lock is held); other inputs are converted into owned.
struct StringTokens {
  std::vector<std::string_view> tokens;
  std::vector<std::string> owned;
  pybind11::object source;
};

// A string-keyed result: weights by input position, turned into a dict. It
// refers to the call's argument, which pybind11 keeps alive until the result
// has been converted.
struct StringWeights {
  const StringTokens& input;
  BM25::PositionWeights weights;
};

// A new dict sized for all its entries up front, so that filling it never
// rebuilds its index; newer interpreters keep the presizing constructor to
// themselves.
inline PyObject* NewWeightsDict(std::size_t size) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
#else
  static_cast<void>(size);
  return PyDict_New();
#endif
}

}  // namespace vorda::typing::text::pybind

namespace pybind11::detail {

using vorda::typing::text::pybind::NewWeightsDict;
using vorda::typing::text::pybind::StringTokens;
using vorda::typing::text::pybind::StringWeights;

// Loads exactly as a list of str does, and keeps the source sequence.
template <>
struct type_caster<StringTokens> {
  PYBIND11_TYPE_CASTER(StringTokens, _("List[str]"));

  bool load(handle src, bool convert) {
    if (LoadExactStrings(src)) return true;
    make_caster<std::vector<std::string>> tokens;
    if (!tokens.load(src, convert)) return false;
    value.owned = cast_op<std::vector<std::string>&&>(std::move(tokens));
    value.tokens.assign(value.owned.begin(), value.owned.end());
    value.source = reinterpret_borrow<object>(src);
    return true;
  }

 private:
  // The common case, a list or tuple of exact str, read straight from the
  // items; anything else goes the general way.
  bool LoadExactStrings(handle src) {
    if (!PyList_CheckExact(src.ptr()) && !PyTuple_CheckExact(src.ptr())) return false;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(src.ptr());
    PyObject** items = PySequence_Fast_ITEMS(src.ptr());
    std::vector<std::string_view> tokens;
    tokens.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!PyUnicode_CheckExact(items[i])) return false;
      Py_ssize_t length = 0;
      const char* text = PyUnicode_AsUTF8AndSize(items[i], &length);
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      tokens.emplace_back(text, static_cast<std::size_t>(length));
    }
    value.tokens = std::move(tokens);
    value.source = reinterpret_borrow<object>(src);
    return true;
  }
};

// The dict of a string-keyed result, filled in ascending token order. A token
// that arrived as an exact str in a list or tuple is its own key: the text
// would decode to an equal str, at the price of a new object and its hash.
// Other tokens (bytes, bytearray, str subclasses, other sequences) are
// decoded from their UTF-8 bytes.
template <>
struct type_caster<StringWeights> {
  static constexpr auto name = _("Dict[str, float]");

  static handle cast(const StringWeights& result, return_value_policy, handle) {
    PyObject* source = result.input.source.ptr();
    const bool indexable = PyList_CheckExact(source) || PyTuple_CheckExact(source);
    object weights = reinterpret_steal<object>(NewWeightsDict(result.weights.size()));
    if (!weights) throw error_already_set();
    for (const auto& [position, weight] : result.weights) {
      PyObject* item = indexable ? PySequence_Fast_GET_ITEM(source, position) : nullptr;
      object key = item != nullptr && PyUnicode_CheckExact(item)
                       ? reinterpret_borrow<object>(item)
                       : reinterpret_steal<object>(make_caster<std::string_view>::cast(
                             result.input.tokens[position], return_value_policy::move, {}));
      if (!key) throw error_already_set();
      object value = reinterpret_steal<object>(PyFloat_FromDouble(weight));
      if (!value || PyDict_SetItem(weights.ptr(), key.ptr(), value.ptr()) != 0) {
        throw error_already_set();
      }
    }
    return weights.release();
  }
};

}  // namespace pybind11::detail

namespace vorda::typing::text::pybind {

namespace py = pybind11;

using Ids = std::vector<long long>;

namespace {

void Train(BM25& model, const StringTokens& corpus) { model.train_views(corpus.tokens); }

StringWeights EncodeDocument(const BM25& model, const StringTokens& tokens) {
  return {tokens, model.encode_document_positions(tokens.tokens)};
}

StringWeights EncodeQuery(const BM25& model, const StringTokens& tokens) {
  return {tokens, model.encode_query_positions(tokens.tokens)};
}

#if PY_VERSION_HEX >= 0x030A0000
// The direct entries of train, encode_document and encode_query.
//
// pybind11's overload dispatch costs about as much per call as training a
// short document: it builds its call records, tries the overloads in turn,
// looks the class up by its C++ type and converts the list into a vector.
// The common calls (an initialised BM25 itself, one list or tuple of exact
// str or of exact int) are served here straight from the items. Every other
// call, including every call that fails to convert, goes to pybind11's own
// function unchanged, so that its overload rules, its conversions and its
// error messages stay exactly what they are.

// The UTF-8 text of an exact str, read from the object where CPython keeps
// it (ASCII text is its own UTF-8; other text caches its UTF-8 form after
// the first conversion): the call would cost more than the reading.
inline bool Utf8Of(PyObject* text, std::string_view* utf8) {
  if (PyUnicode_IS_COMPACT_ASCII(text)) {
    *utf8 = std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    return true;
  }
  const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(text);
  if (compact->utf8 != nullptr) {
    *utf8 = std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
    return true;
  }
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &length);
  if (data == nullptr) {
    // Text that has no UTF-8 form (a lone surrogate): pybind11's conversion
    // decides what that call means.
    PyErr_Clear();
    return false;
  }
  *utf8 = std::string_view(data, static_cast<std::size_t>(length));
  return true;
}

// The tokens of a direct call, read from its list or tuple.
class DirectTokens {
 public:
  enum class Kind { kNone, kStrings, kIds };

  // Reads items as all exact str or all exact int (in the 64-bit range);
  // kNone for anything else, an empty sequence included.
  Kind Read(PyObject* items) {
    if (!PyList_CheckExact(items) && !PyTuple_CheckExact(items)) return Kind::kNone;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
    if (size == 0) return Kind::kNone;
    items_ = PySequence_Fast_ITEMS(items);
    const std::size_t count = static_cast<std::size_t>(size);
    if (PyUnicode_CheckExact(items_[0])) {
      strings.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (!PyUnicode_CheckExact(items_[i]) || !Utf8Of(items_[i], &strings[i])) {
          return Kind::kNone;
        }
      }
      return Kind::kStrings;
    }
    if (PyLong_CheckExact(items_[0])) {
      ids.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (!PyLong_CheckExact(items_[i])) return Kind::kNone;
        int overflow = 0;
        ids[i] = PyLong_AsLongLongAndOverflow(items_[i], &overflow);
        if (overflow != 0) return Kind::kNone;
      }
      return Kind::kIds;
    }
    return Kind::kNone;
  }

  // The dict of a result by input position: every key is the caller's own
  // item at that position (an exact str or int, equal to what converting
  // the token back would give), so no key is made or hashed anew.
  PyObject* Dict(const BM25::PositionWeights& weights) const {
    py::object result = py::reinterpret_steal<py::object>(NewWeightsDict(weights.size()));
    if (!result) return nullptr;
    for (const auto& [position, weight] : weights) {
      py::object value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(weight));
      if (!value || PyDict_SetItem(result.ptr(), items_[position], value.ptr()) != 0) {
        return nullptr;
      }
    }
    return result.release().ptr();
  }

  // Gives back the buffers of an unusually long list, so that one huge
  // call does not hold its memory for the rest of the process.
  void Trim() {
    constexpr std::size_t kKeep = std::size_t(1) << 16;
    if (strings.capacity() > kKeep) std::vector<std::string_view>().swap(strings);
    if (ids.capacity() > kKeep) Ids().swap(ids);
  }

  std::vector<std::string_view> strings;
  Ids ids;

 private:
  PyObject** items_ = nullptr;
};

// What pybind11 makes of an exception that leaves a bound function: the
// same translators, in the same order, so that an engine error reads the
// same whichever entry the call took.
PyObject* TranslateCurrentException() {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (...) {
    if (!py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators) &&
        !py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators)) {
      PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    }
  }
  return nullptr;
}

// One direct entry: its method record and pybind11's function of the same
// name, which takes every call the entry does not serve.
struct DirectEntry {
  PyMethodDef method{};
  std::string doc;
  PyObject* general = nullptr;
};

PyTypeObject* bm25_type = nullptr;

// The engine object of a direct call's instance: only an instance of BM25
// itself, whose __init__ has run (pybind11 refuses the others with its own
// message).
BM25* DirectModel(PyObject* self) {
  if (Py_TYPE(self) != bm25_type) return nullptr;
  const py::detail::value_and_holder holder =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  if (!holder.holder_constructed()) return nullptr;
  return static_cast<BM25*>(holder.value_ptr());
}

// Keeps the cyclic garbage collector from running while a direct call reads
// the caller's items: a collection may run a finaliser, that is any Python
// code, which could change the list or call in again. The result dict is the
// only object of the call that the collector tracks.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

template <DirectEntry& entry, typename Serve>
PyObject* CallDirect(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Serve serve) {
  if (PyVectorcall_NARGS(nargs) == 2 && kwnames == nullptr) {
    if (BM25* model = DirectModel(args[0])) {
      try {
        // With the GIL held and no Python code able to run until the result
        // is complete, one set of buffers serves every call.
        const CollectorPause pause;
        static DirectTokens tokens;
        const DirectTokens::Kind kind = tokens.Read(args[1]);
        if (kind != DirectTokens::Kind::kNone) {
          PyObject* const result = serve(*model, tokens, kind);
          tokens.Trim();
          return result;
        }
      } catch (...) {
        return TranslateCurrentException();
      }
    }
  }
  return PyObject_Vectorcall(entry.general, args, nargs, kwnames);
}

DirectEntry train_entry, encode_document_entry, encode_query_entry;

PyObject* TrainDirect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return CallDirect<train_entry>(
      args, nargs, kwnames, [](BM25& model, const DirectTokens& tokens, DirectTokens::Kind kind) {
        if (kind == DirectTokens::Kind::kStrings) {
          model.train_views(tokens.strings);
        } else {
          model.train(tokens.ids);
        }
        Py_RETURN_NONE;
      });
}

PyObject* EncodeDocumentDirect(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return CallDirect<encode_document_entry>(
      args, nargs, kwnames, [](BM25& model, const DirectTokens& tokens, DirectTokens::Kind kind) {
        return tokens.Dict(kind == DirectTokens::Kind::kStrings
                               ? model.encode_document_positions(tokens.strings)
                               : model.encode_document_positions(tokens.ids));
      });
}

PyObject* EncodeQueryDirect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return CallDirect<encode_query_entry>(
      args, nargs, kwnames, [](BM25& model, const DirectTokens& tokens, DirectTokens::Kind kind) {
        return tokens.Dict(kind == DirectTokens::Kind::kStrings
                               ? model.encode_query_positions(tokens.strings)
                               : model.encode_query_positions(tokens.ids));
      });
}

// Puts the direct entry in front of the method pybind11 registered under
// name: the class attribute is again an instance method whose function
// shows pybind11's docstring (every overload's generated signature).
void InstallDirect(py::handle cls, const char* name, DirectEntry& entry,
                   _PyCFunctionFastWithKeywords call) {
  py::object registered = cls.attr("__dict__")[name];
  py::object function =
      py::reinterpret_borrow<py::object>(PyInstanceMethod_Function(registered.ptr()));
  entry.general = function.inc_ref().ptr();
  entry.doc = py::str(function.attr("__doc__"));
  entry.method.ml_name = name;
  entry.method.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
  entry.method.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  entry.method.ml_doc = entry.doc.c_str();
  py::object module_name = function.attr("__module__");
  py::object direct = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&entry.method, nullptr, module_name.ptr()));
  if (!direct) throw py::error_already_set();
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(direct.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, method);
}

#endif  // The direct entries need vectorcall and PyGC_Disable, from Python 3.10.

}  // namespace

// Each name registers its string overload before its id overload: an empty
// list therefore resolves to the string form.
void BindBM25Impl(py::module_& m) {
  py::class_<BM25, std::shared_ptr<BM25>> cls(m, "BM25");
  cls.def(py::init<double, double>(), py::arg("b") = 0.75, py::arg("k1") = 1.2)
      .def("train", &Train)
      .def("train", py::overload_cast<const Ids&>(&BM25::train))
      .def("load", &BM25::load)
      .def("dump", &BM25::dump)
      .def("encode_document", &EncodeDocument)
      .def("encode_document", py::overload_cast<const Ids&>(&BM25::encode_document, py::const_))
      .def("encode_query", &EncodeQuery)
      .def("encode_query", py::overload_cast<const Ids&>(&BM25::encode_query, py::const_));
#if PY_VERSION_HEX >= 0x030A0000
  bm25_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  InstallDirect(cls, "train", train_entry, &TrainDirect);
  InstallDirect(cls, "encode_document", encode_document_entry, &EncodeDocumentDirect);
  InstallDirect(cls, "encode_query", encode_query_entry, &EncodeQueryDirect);
#endif
}

}  // namespace vorda::typing::text::pybind
