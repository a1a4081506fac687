// The index's scoring: numpy arrays in, checked, handed to kit/top_k.h with
// the interpreter lock released once for a whole batch of queries, which
// shares out over threads.
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/bindings.h"
#include "kit/top_k.h"
#include "pybind/gil.h"

namespace py = pybind11;

namespace vorda::kit {
namespace {

using vorda::typing::text::pybind::WithoutGil;

// Arrays come in and go out through the buffer protocol, not numpy's C
// interface: the pybind11 this builds with predates numpy 2's layout of it.
template <typename T>
std::string TypeName() {
  if (std::is_same_v<T, float>) return "float32";
  if (std::is_same_v<T, double>) return "float64";
  return std::is_same_v<T, int32_t> ? "int32" : "int64";
}

template <typename T>
bool Holds(const py::buffer_info& info) {
  // Both the item size and the buffer format must match T, so an array of another type with the
  // same width, such as int64 offered as float64, is refused.
  return info.itemsize == static_cast<py::ssize_t>(sizeof(T)) && info.item_type_is_equivalent_to<T>();
}

// A one-dimensional contiguous array of exactly T, held while in use.
template <typename T>
struct Column {
  py::buffer_info info;
  const T* data = nullptr;
  py::ssize_t size = 0;

  Column() = default;
  // Keeping the buffer_info in the column holds the request open, so `data` stays valid while the
  // column lives. Strides are checked only past one element, because an empty or one-element array
  // may report any stride. For example, an int64 slice a[::2] has stride 16 against an item size
  // of 8 and is refused.
  Column(const py::buffer& array, const char* name) : info(array.request()) {
    if (!Holds<T>(info))
      throw py::type_error(std::string(name) + " must be an array of " + TypeName<T>() + " (format " + info.format +
                           " given)");
    if (info.ndim != 1 || (info.shape[0] > 1 && info.strides[0] != info.itemsize))
      throw py::value_error(std::string(name) + " must be a one-dimensional contiguous array");
    data = static_cast<const T*>(info.ptr);
    size = info.shape[0];
  }
};

// A new numpy array of n T, and where to write it.
template <typename T>
std::pair<py::object, T*> NewArray(size_t n) {
  // numpy.empty leaves the contents unset, so every caller must write each element it returns.
  // request(true) asks for a writable buffer.
  py::object array = py::module_::import("numpy").attr("empty")(n, TypeName<T>());
  py::buffer_info info = py::buffer(array).request(true);
  return {array, static_cast<T*>(info.ptr)};
}

// The postings' arrays, checked to fit together.
template <typename Weight, typename Index>
struct PostingsColumns {
  Column<Index> starts, docs;
  Column<Weight> weights;
  Postings<Weight, Index> view;

  PostingsColumns(const py::buffer& s, const py::buffer& d, const py::buffer& w, int64_t documents)
      : starts(s, "starts"), docs(d, "docs"), weights(w, "weights") {
    // The number of terms is one less than the length of starts, so an empty starts gives -1. The
    // short-circuit order then rejects it before starts.data[0] is read. For example, starts
    // [0,2,5] with five docs describes two terms.
    view = {starts.data, docs.data, weights.data, static_cast<int64_t>(starts.size) - 1, documents};
    if (view.terms < 0 || docs.size != weights.size || starts.data[0] != 0 ||
        static_cast<py::ssize_t>(starts.data[view.terms]) != docs.size || documents < 0)
      throw py::value_error("the postings arrays do not fit together");
  }
};

template <typename Weight, typename Index>
using Query = std::vector<QueryTerm<Weight, Index>>;

// Queries given as compressed rows of (term, weight).
template <typename Weight, typename Index>
std::vector<Query<Weight, Index>> QueriesOf(const py::buffer& starts, const py::buffer& terms,
                                            const py::buffer& weights, int64_t term_count) {
  // Query row starts and terms are always int64 whatever the postings' Index type, while the query
  // weights must share the postings' Weight type.
  const Column<int64_t> s(starts, "query_starts"), t(terms, "query_terms");
  const Column<Weight> w(weights, "query_weights");
  const py::ssize_t n = s.size - 1;
  // n < 0 is tested first, so an empty query_starts is refused before s.data[0] or s.data[n] is
  // read.
  if (n < 0 || t.size != w.size || s.data[0] != 0 || s.data[n] != t.size)
    throw py::value_error("the query arrays do not fit together");
  std::vector<Query<Weight, Index>> queries(static_cast<size_t>(n));
  for (py::ssize_t q = 0; q < n; ++q) {
    // With the first start 0, the last start equal to t.size and no decrease, every e read below
    // stays inside the terms and weights arrays.
    if (s.data[q + 1] < s.data[q]) throw py::value_error("query_starts must not decrease");
    for (int64_t e = s.data[q]; e < s.data[q + 1]; ++e) {
      // Limiting terms to [0, term_count) keeps later reads of starts[term + 1] inside the
      // postings' starts.
      if (t.data[e] < 0 || t.data[e] >= term_count) throw py::value_error("a query term is not a row of the postings");
      queries[static_cast<size_t>(q)].push_back({static_cast<Index>(t.data[e]), w.data[e]});
    }
  }
  return queries;
}

// The candidates are copied into a vector so they stay usable after this function returns and
// while the interpreter lock is released. They must be strictly ascending within [0, documents):
// [1,4,9] passes, but [3,3] or [4,1] is refused.
std::vector<int64_t> CandidatesOf(const py::buffer& array, int64_t documents) {
  const Column<int64_t> c(array, "candidates");
  std::vector<int64_t> out(c.data, c.data + c.size);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] < 0 || out[i] >= documents) throw py::value_error("a candidate is not a document of the index");
    if (i > 0 && out[i] <= out[i - 1]) throw py::value_error("candidates must be ascending and distinct");
  }
  return out;
}

// Runs work(i, thread) for i in [0, n) on up to `threads` threads.
template <typename Work>
void ShareOut(size_t n, int threads, Work&& work) {
  // A zero or negative thread count acts as one. There are never more threads than items, and with
  // n == 0 the loop below runs zero times.
  const size_t count = std::min<size_t>(n, static_cast<size_t>(std::max(threads, 1)));
  if (count <= 1) {
    for (size_t i = 0; i < n; ++i) work(i, 0);
    return;
  }
  // `next` gives out each index exactly once across the threads. `failed` makes the other threads
  // stop after their current item. Only the first exception is kept, chosen by the exchange.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::vector<std::thread> pool;
  for (size_t thread = 0; thread < count; ++thread) {
    pool.emplace_back([&, thread] {
      try {
        // The post-increment may carry `next` past n; such indices are never run.
        for (size_t i = next++; i < n && !failed; i = next++) work(i, thread);
      } catch (...) {
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    });
  }
  for (auto& t : pool) t.join();
  // The exception is rethrown only after every thread has joined, so no thread still refers to
  // these locals.
  if (failure) std::rethrow_exception(failure);
}

// Hits are packed as compressed rows: query q's hits are scores/docs[offsets[q]:offsets[q+1]]. For
// example, result sizes 2, 0 and 1 give offsets [0,2,2,3].
template <typename Weight>
py::tuple HitArrays(const std::vector<std::vector<Hit<Weight>>>& results) {
  size_t total = 0;
  for (const auto& r : results) total += r.size();
  auto [offsets, o] = NewArray<int64_t>(results.size() + 1);
  auto [scores, s] = NewArray<Weight>(total);
  auto [docs, d] = NewArray<int64_t>(total);
  size_t at = 0;
  o[0] = 0;
  for (size_t q = 0; q < results.size(); ++q) {
    for (const auto& hit : results[q]) {
      s[at] = hit.score;
      d[at] = hit.doc;
      ++at;
    }
    o[q + 1] = static_cast<int64_t>(at);
  }
  return py::make_tuple(offsets, scores, docs);
}

// Bundles top_k's arguments so the type-dispatch lambda can capture one object.
struct TopKArgs {
  py::buffer starts, docs, weights;
  int64_t documents;
  py::buffer high, low;
  py::buffer query_starts, query_terms, query_weights;
  int64_t k;
  std::optional<py::buffer> candidates;
  bool prune;
  int threads;
};

template <typename Weight, typename Index>
py::tuple RunTopK(const TopKArgs& a) {
  // Every check, and so every Python exception, happens here with the lock still held, before any
  // work runs without it.
  const PostingsColumns<Weight, Index> columns(a.starts, a.docs, a.weights, a.documents);
  const auto& postings = columns.view;
  const auto queries = QueriesOf<Weight, Index>(a.query_starts, a.query_terms, a.query_weights, postings.terms);
  if (a.k < 0) throw py::value_error("k must not be negative");
  // On the dense path high and low are never read, and the bounds hold null pointers, which only
  // TopK would use.
  const bool dense = a.candidates.has_value() || !a.prune;
  std::vector<int64_t> candidates;
  if (a.candidates) candidates = CandidatesOf(*a.candidates, postings.documents);
  Column<Weight> high, low;
  if (!dense) {
    high = Column<Weight>(a.high, "high");
    low = Column<Weight>(a.low, "low");
    // Pruning needs exactly one high and one low bound for each postings row.
    if (high.size != postings.terms || low.size != postings.terms)
      throw py::value_error("high and low must hold one bound a term");
  }
  const TermBounds<Weight> bounds{high.data, low.data};
  const auto k = static_cast<size_t>(a.k);
  // The thread count is clamped to [1, number of queries]; with no queries, the min gives 0 and
  // the max raises it to 1.
  const int threads = std::max(1, std::min<int>(a.threads, static_cast<int>(queries.size())));
  std::vector<std::vector<Hit<Weight>>> results(queries.size());
  WithoutGil([&] {
    // There is one score buffer for each thread index, and only the thread with that index touches
    // it. DenseTopK leaves the buffer zeroed, so it is reused across that thread's queries.
    std::vector<std::vector<Weight>> scratch(dense ? static_cast<size_t>(threads) : 0);
    ShareOut(queries.size(), threads, [&](size_t q, size_t thread) {
      const auto& query = queries[q];
      if (!dense) {
        // Each results[q] is written only by the thread that took q, so no lock is needed.
        results[q] = TopK(postings, bounds, query.data(), query.size(), k);
        return;
      }
      auto& scores = scratch[thread];
      // The buffer is allocated on first use, so a thread that takes no query allocates nothing.
      if (scores.empty()) scores.assign(static_cast<size_t>(postings.documents) + 1, Weight(0));
      results[q] = DenseTopK(postings, query.data(), query.size(), k, a.candidates ? &candidates : nullptr,
                             scores.data());
    });
  });
  return HitArrays(results);
}

template <typename Weight, typename Index>
py::object RunScores(const py::buffer& starts, const py::buffer& docs, const py::buffer& weights, int64_t documents,
                     const py::buffer& query_terms, const py::buffer& query_weights) {
  const PostingsColumns<Weight, Index> columns(starts, docs, weights, documents);
  // The single query is wrapped as one compressed row [0, n] so that QueriesOf applies the same
  // checks as top_k.
  auto [query_starts, qs] = NewArray<int64_t>(2);
  qs[0] = 0;
  qs[1] = static_cast<int64_t>(query_terms.request().size);
  const auto query = QueriesOf<Weight, Index>(query_starts, query_terms, query_weights, columns.view.terms)[0];
  auto [scores, out] = NewArray<Weight>(static_cast<size_t>(documents));
  // Structured bindings cannot be captured directly in C++17, hence the init-capture of `out`.
  WithoutGil([&, out = out] {
    // numpy.empty gives unset memory, so the output is zeroed before Accumulate adds into it.
    std::fill(out, out + documents, Weight(0));
    Accumulate(columns.view, query.data(), query.size(), out);
  });
  return scores;
}

template <typename Weight, typename Index>
py::tuple RunBounds(const py::buffer& starts, const py::buffer& docs, const py::buffer& weights) {
  // The document count is not needed for bounds, so zero passes the documents check.
  const PostingsColumns<Weight, Index> columns(starts, docs, weights, 0);
  auto [high, h] = NewArray<Weight>(static_cast<size_t>(columns.view.terms));
  auto [low, l] = NewArray<Weight>(static_cast<size_t>(columns.view.terms));
  WithoutGil([&, h = h, l = l] { BoundsOf(columns.view, h, l); });
  return py::make_tuple(high, low);
}

// Calls run.template operator()<Weight, Index>() for the types of the arrays.
template <typename Run>
auto ByTypes(const py::buffer& docs, const py::buffer& weights, Run&& run) {
  // The docs type picks Index (int32 or int64) and the weights type picks Weight (float32 or
  // float64), giving four instantiations. For example, int32 docs with float64 weights call
  // run(double{}, int32_t{}). Starts must then match Index through Column's own check.
  const py::buffer_info d = docs.request(), w = weights.request();
  const bool wide = Holds<int64_t>(d);
  if (!wide && !Holds<int32_t>(d)) throw py::type_error("docs must be an array of int32 or int64");
  if (Holds<float>(w)) return wide ? run(float{}, int64_t{}) : run(float{}, int32_t{});
  if (Holds<double>(w)) return wide ? run(double{}, int64_t{}) : run(double{}, int32_t{});
  throw py::type_error("weights must be an array of float32 or float64");
}

}  // namespace

// Registers term_bounds, top_k and scores. top_k defaults to no candidates, pruning on and one
// thread.
void BindSearch(py::module_& m) {
  m.def(
      "term_bounds",
      [](py::buffer starts, py::buffer docs, py::buffer weights) {
        return ByTypes(docs, weights, [&](auto weight, auto index) {
          return RunBounds<decltype(weight), decltype(index)>(starts, docs, weights);
        });
      },
      py::arg("starts"), py::arg("docs"), py::arg("weights"));
  m.def(
      "top_k",
      [](py::buffer starts, py::buffer docs, py::buffer weights, int64_t documents, py::buffer high, py::buffer low,
         py::buffer query_starts, py::buffer query_terms, py::buffer query_weights, int64_t k,
         std::optional<py::buffer> candidates, bool prune, int threads) {
        const TopKArgs args{starts,      docs,          weights, documents,  high,  low,    query_starts,
                            query_terms, query_weights, k,       candidates, prune, threads};
        return ByTypes(docs, weights, [&](auto weight, auto index) {
          return RunTopK<decltype(weight), decltype(index)>(args);
        });
      },
      py::arg("starts"), py::arg("docs"), py::arg("weights"), py::arg("documents"), py::arg("high"), py::arg("low"),
      py::arg("query_starts"), py::arg("query_terms"), py::arg("query_weights"), py::arg("k"),
      py::arg("candidates") = py::none(), py::arg("prune") = true, py::arg("threads") = 1);
  m.def(
      "scores",
      [](py::buffer starts, py::buffer docs, py::buffer weights, int64_t documents, py::buffer query_terms,
         py::buffer query_weights) {
        return ByTypes(docs, weights, [&](auto weight, auto index) {
          return RunScores<decltype(weight), decltype(index)>(starts, docs, weights, documents, query_terms,
                                                              query_weights);
        });
      },
      py::arg("starts"), py::arg("docs"), py::arg("weights"), py::arg("documents"), py::arg("query_terms"),
      py::arg("query_weights"));
}

}  // namespace vorda::kit
