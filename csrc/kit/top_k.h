// Top-k scoring over an index's postings (terms x documents, compressed
// rows, documents ascending within a row).
//
// A document's score is the sum of query weight x document weight over the
// query's terms, added in the query's term order in the weights' own type,
// exactly as a sparse product of the query row with the postings adds them;
// a document whose sum is zero is no hit. Hits rank by score, ties in
// document order.
//
// TopK is exact and prunes (MaxScore): terms are ordered by the most they can
// add to a score; while the k-th best score so far is beyond what the lowest
// terms can add together, documents holding only those are never visited,
// and a document is dropped as soon as its known part plus the bounds of
// the terms still unread cannot beat that k-th score. The bound allows for
// the rounding of the sums, so pruning never changes a result.
// DenseTopK scores every posting into a dense array and picks among given
// documents: the path for filtered search and for the reference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorda::kit {

template <typename Weight, typename Index>
struct Postings {
  const Index* starts = nullptr;  // terms + 1 row starts
  const Index* docs = nullptr;    // document of each entry, ascending in a row
  const Weight* weights = nullptr;
  int64_t terms = 0;
  int64_t documents = 0;
};

// The largest and smallest weight of each term's row (0 for an empty row),
// held by the caller.
template <typename Weight>
struct TermBounds {
  const Weight* high = nullptr;
  const Weight* low = nullptr;
};

template <typename Weight, typename Index>
void BoundsOf(const Postings<Weight, Index>& postings, Weight* high, Weight* low) {
  for (int64_t t = 0; t < postings.terms; ++t) {
    const Index begin = postings.starts[t], end = postings.starts[t + 1];
    high[t] = low[t] = Weight(0);
    if (begin == end) continue;
    const auto [lowest, highest] = std::minmax_element(postings.weights + begin, postings.weights + end);
    high[t] = *highest;
    low[t] = *lowest;
  }
}

template <typename Weight, typename Index>
struct QueryTerm {
  Index term;
  Weight weight;
};

template <typename Weight>
struct Hit {
  Weight score;
  int64_t doc;
};

// The best k hits seen so far, documents met in ascending order.
template <typename Weight>
class TopHits {
 public:
  explicit TopHits(size_t k) : k_(k) { heap_.reserve(k); }

  bool Full() const { return heap_.size() == k_; }
  // The score a new (later) document must beat; -inf until k are held.
  double Threshold() const {
    return Full() ? static_cast<double>(heap_.front().score) : -std::numeric_limits<double>::infinity();
  }
  // Offers a later document than all before; true when the threshold moved.
  bool Offer(Weight score, int64_t doc) {
    if (score == Weight(0)) return false;  // no hit
    if (!Full()) {
      heap_.push_back({score, doc});
      std::push_heap(heap_.begin(), heap_.end(), Better);
      return Full();
    }
    if (!(score > heap_.front().score)) return false;  // a tie goes to the earlier document
    std::pop_heap(heap_.begin(), heap_.end(), Better);
    heap_.back() = {score, doc};
    std::push_heap(heap_.begin(), heap_.end(), Better);
    return true;
  }
  // Best first, ties in document order.
  std::vector<Hit<Weight>> Sorted() && {
    std::sort(heap_.begin(), heap_.end(), Better);
    return std::move(heap_);
  }

 private:
  // The heap keeps the worst hit at its front.
  static bool Better(const Hit<Weight>& a, const Hit<Weight>& b) {
    return a.score > b.score || (a.score == b.score && a.doc < b.doc);
  }
  size_t k_;
  std::vector<Hit<Weight>> heap_;
};

// Adds every posting of the query's terms into scores (one per document),
// in the query's term order.
template <typename Weight, typename Index>
void Accumulate(const Postings<Weight, Index>& postings, const QueryTerm<Weight, Index>* query, size_t terms,
                Weight* scores) {
  for (size_t i = 0; i < terms; ++i) {
    const Weight w = query[i].weight;
    const Index end = postings.starts[query[i].term + 1];
    for (Index e = postings.starts[query[i].term]; e < end; ++e) scores[postings.docs[e]] += w * postings.weights[e];
  }
}

// Zeroes what Accumulate wrote, cheaper than the whole array for short lists.
template <typename Weight, typename Index>
void Clear(const Postings<Weight, Index>& postings, const QueryTerm<Weight, Index>* query, size_t terms,
           Weight* scores) {
  for (size_t i = 0; i < terms; ++i) {
    const Index end = postings.starts[query[i].term + 1];
    for (Index e = postings.starts[query[i].term]; e < end; ++e) scores[postings.docs[e]] = Weight(0);
  }
}

// The best k of the candidates (ascending documents, or every document when
// candidates is null), scored into `scores`, which must hold zeros and is
// left holding zeros.
template <typename Weight, typename Index>
std::vector<Hit<Weight>> DenseTopK(const Postings<Weight, Index>& postings, const QueryTerm<Weight, Index>* query,
                                   size_t terms, size_t k, const std::vector<int64_t>* candidates, Weight* scores) {
  TopHits<Weight> top(k);
  if (k == 0 || terms == 0) return std::move(top).Sorted();
  Accumulate(postings, query, terms, scores);
  if (candidates == nullptr) {
    for (int64_t d = 0; d < postings.documents; ++d) top.Offer(scores[d], d);
  } else {
    for (const int64_t d : *candidates) top.Offer(scores[d], d);
  }
  Clear(postings, query, terms, scores);
  return std::move(top).Sorted();
}

// One query term's walk through its row.
template <typename Weight, typename Index>
struct Cursor {
  Index at;
  Index end;
  Weight weight;
  size_t slot;   // position of the term in the query
  double bound;  // the most it adds to a score, never below 0

  int64_t Doc(const Index* docs) const { return at < end ? static_cast<int64_t>(docs[at]) : INT64_MAX; }
  // Moves to the first entry at or past doc: gallop, then halve.
  void Seek(const Index* docs, int64_t doc) {
    if (at >= end || docs[at] >= doc) return;
    Index step = 1, low = at;
    while (low + step < end && docs[low + step] < doc) {
      low += step;
      step *= 2;
    }
    const Index high = std::min<Index>(low + step, end);
    at = static_cast<Index>(std::lower_bound(docs + low, docs + high, static_cast<Index>(doc)) - docs);
  }
};

template <typename Weight, typename Index>
class MaxScore {
 public:
  MaxScore(const Postings<Weight, Index>& postings, const TermBounds<Weight>& bounds,
           const QueryTerm<Weight, Index>* query, size_t terms)
      : postings_(postings), contributions_(terms), present_(terms, 0) {
    double magnitude = 0;
    for (size_t i = 0; i < terms; ++i) {
      const auto t = static_cast<size_t>(query[i].term);
      const Weight w = query[i].weight;
      // The product rounds monotonically, so these bound every entry's.
      const Weight a = w * bounds.high[t], b = w * bounds.low[t];
      magnitude += std::max(std::fabs(static_cast<double>(a)), std::fabs(static_cast<double>(b)));
      const double bound = std::max({0.0, static_cast<double>(a), static_cast<double>(b)});
      cursors_.push_back({postings.starts[query[i].term], postings.starts[query[i].term + 1], w, i, bound});
    }
    std::stable_sort(cursors_.begin(), cursors_.end(), [](const auto& x, const auto& y) { return x.bound < y.bound; });
    double sum = 0;
    for (const auto& c : cursors_) below_.push_back(sum), sum += c.bound;
    below_.push_back(sum);
    // Sums of n terms in any order differ by under n units of rounding of
    // their magnitudes; twice that, and the doubles' own, is safe.
    slack_ = 2.0 * static_cast<double>(terms + 2) * std::numeric_limits<Weight>::epsilon() * magnitude;
  }

  std::vector<Hit<Weight>> Run(size_t k) {
    TopHits<Weight> top(k);
    if (k == 0) return std::move(top).Sorted();
    size_t essential = 0;  // cursors_[essential..] drive the walk
    const size_t n = cursors_.size();
    while (essential < n) {
      const int64_t doc = NextDoc(essential);
      if (doc == INT64_MAX) break;
      const double threshold = top.Threshold();
      if (Score(doc, essential, threshold) && top.Offer(Sum(), doc)) {
        const double moved = top.Threshold();
        while (essential < n && below_[essential + 1] + slack_ <= moved) ++essential;
      }
      Forget();
    }
    return std::move(top).Sorted();
  }

 private:
  int64_t NextDoc(size_t essential) const {
    int64_t doc = INT64_MAX;
    for (size_t i = essential; i < cursors_.size(); ++i) doc = std::min(doc, cursors_[i].Doc(postings_.docs));
    return doc;
  }

  void Take(Cursor<Weight, Index>& c) {
    const Weight part = c.weight * postings_.weights[c.at];
    contributions_[c.slot] = part;
    present_[c.slot] = 1;
    touched_.push_back(c.slot);
    ++c.at;
  }

  // Reads doc's entries; false once it cannot beat the threshold.
  bool Score(int64_t doc, size_t essential, double threshold) {
    double bound = below_[essential];
    for (size_t i = essential; i < cursors_.size(); ++i) {
      auto& c = cursors_[i];
      if (c.Doc(postings_.docs) == doc) {
        Take(c);
        bound += static_cast<double>(contributions_[c.slot]);
      }
    }
    for (size_t i = essential; i-- > 0;) {
      if (bound + slack_ <= threshold) return false;
      auto& c = cursors_[i];
      bound -= c.bound;
      c.Seek(postings_.docs, doc);
      if (c.Doc(postings_.docs) == doc) {
        Take(c);
        bound += static_cast<double>(contributions_[c.slot]);
      }
    }
    return bound + slack_ > threshold;
  }

  // The score in the query's term order, as the sparse product adds it.
  Weight Sum() const {
    Weight sum = 0;
    for (size_t i = 0; i < contributions_.size(); ++i)
      if (present_[i]) sum += contributions_[i];
    return sum;
  }

  void Forget() {
    for (size_t slot : touched_) present_[slot] = 0;
    touched_.clear();
  }

  const Postings<Weight, Index>& postings_;
  std::vector<Cursor<Weight, Index>> cursors_;  // by bound, ascending
  std::vector<double> below_;                   // below_[i]: bounds of cursors_[0..i) together
  std::vector<Weight> contributions_;           // by query slot
  std::vector<char> present_;
  std::vector<size_t> touched_;
  double slack_ = 0;
};

// The exact top k of a query, pruned.
template <typename Weight, typename Index>
std::vector<Hit<Weight>> TopK(const Postings<Weight, Index>& postings, const TermBounds<Weight>& bounds,
                              const QueryTerm<Weight, Index>* query, size_t terms, size_t k) {
  return MaxScore<Weight, Index>(postings, bounds, query, terms).Run(k);
}

}  // namespace vorda::kit
