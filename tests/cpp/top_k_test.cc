/*
 * Checks two top-k searches over term postings: a dense one that adds up every document's score in
 * a caller's scratch buffer, and a pruned one that uses bounds per term from BoundsOf. Corpus
 * turns (term, weight) lists per document into the postings arrays that View exposes, and Dense
 * and Pruned run the two searches on them. Fixed cases pin down tie order, negative and zero sums,
 * k of zero and candidate lists. Random corpora then require both searches to give the same hits
 * and scores.
 */
#include "kit/top_k.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vorda::kit {
namespace {

// Postings built from documents given as (term, weight) lists.
template <typename Weight, typename Index>
struct Corpus {
  // Starts has terms + 1 entries: term t's postings are docs and weights from starts[t] up to
  // starts[t + 1], and within a term the docs rise because documents are visited in order.
  std::vector<Index> starts, docs;
  std::vector<Weight> weights;
  int64_t documents = 0;

  // Every term id in by_document must be below terms; a term in no document gets an empty range,
  // e.g. terms 2 with documents {{0, 1}} and {} gives starts {0, 1, 1}.
  Corpus(int64_t terms, const std::vector<std::vector<std::pair<int, Weight>>>& by_document) {
    documents = static_cast<int64_t>(by_document.size());
    std::vector<std::vector<std::pair<Index, Weight>>> rows(static_cast<size_t>(terms));
    for (size_t d = 0; d < by_document.size(); ++d)
      for (const auto& [t, w] : by_document[d]) rows[static_cast<size_t>(t)].push_back({static_cast<Index>(d), w});
    starts.push_back(0);
    for (const auto& row : rows) {
      for (const auto& [d, w] : row) docs.push_back(d), weights.push_back(w);
      starts.push_back(static_cast<Index>(docs.size()));
    }
  }
  // The term count is starts.size() - 1 because starts begins with an extra zero.
  Postings<Weight, Index> View() const {
    return {starts.data(), docs.data(), weights.data(), static_cast<int64_t>(starts.size()) - 1, documents};
  }
};

template <typename Weight, typename Index>
std::vector<Hit<Weight>> Dense(const Corpus<Weight, Index>& c, const std::vector<QueryTerm<Weight, Index>>& q,
                               size_t k) {
  // One scratch slot per document, zeroed before the search.
  std::vector<Weight> scores(static_cast<size_t>(c.documents), Weight(0));
  auto hits = DenseTopK(c.View(), q.data(), q.size(), k, nullptr, scores.data());
  for (Weight s : scores) EXPECT_EQ(s, Weight(0));  // left clean for the next query
  return hits;
}

template <typename Weight, typename Index>
std::vector<Hit<Weight>> Pruned(const Corpus<Weight, Index>& c, const std::vector<QueryTerm<Weight, Index>>& q,
                                size_t k) {
  // BoundsOf fills one high and one low entry per term, and TopK takes them as the term bounds.
  const auto terms = static_cast<size_t>(c.View().terms);
  std::vector<Weight> high(terms), low(terms);
  BoundsOf(c.View(), high.data(), low.data());
  return TopK(c.View(), TermBounds<Weight>{high.data(), low.data()}, q.data(), q.size(), k);
}

template <typename Weight>
std::vector<int64_t> DocsOf(const std::vector<Hit<Weight>>& hits) {
  std::vector<int64_t> docs;
  for (const auto& h : hits) docs.push_back(h.doc);
  return docs;
}

using Small = Corpus<float, int32_t>;
using Query = std::vector<QueryTerm<float, int32_t>>;

TEST(TopKTest, TiesRankInDocumentOrderAndACutKeepsTheFirst) {
  // Docs 0, 2 and 4 tie at 1 behind doc 3 at 2; doc 1 lacks term 0, so it is missing even at k 10.
  const Small c(2, {{{0, 1.0f}}, {{1, 1.0f}}, {{0, 1.0f}}, {{0, 2.0f}}, {{0, 1.0f}}});
  const Query q = {{0, 1.0f}};
  EXPECT_EQ(DocsOf(Pruned(c, q, 2)), (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(DocsOf(Pruned(c, q, 10)), (std::vector<int64_t>{3, 0, 2, 4}));
  EXPECT_EQ(DocsOf(Dense(c, q, 2)), (std::vector<int64_t>{3, 0}));
}

TEST(TopKTest, NegativeScoresAreHitsAndZeroSumsAreNot) {
  // doc 1 sums to exactly zero; doc 2 scores below zero but still matches.
  const Small c(2, {{{0, 2.0f}}, {{0, 1.0f}, {1, 1.0f}}, {{1, 3.0f}}, {}});
  const Query q = {{0, 1.0f}, {1, -1.0f}};
  for (const auto& hits : {Pruned(c, q, 10), Dense(c, q, 10)}) {
    ASSERT_EQ(DocsOf(hits), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(hits[1].score, -3.0f);
  }
}

TEST(TopKTest, EmptyQueriesAndAZeroKFindNothing) {
  const Small c(1, {{{0, 1.0f}}});
  EXPECT_TRUE(Pruned(c, {}, 3).empty());
  // A k of zero gives no hits even when a document matches.
  EXPECT_TRUE(Pruned(c, {{0, 1.0f}}, 0).empty());
  EXPECT_TRUE(Dense(c, {}, 3).empty());
}

TEST(TopKTest, CandidatesRestrictTheDenseSearch) {
  const Small c(1, {{{0, 3.0f}}, {{0, 2.0f}}, {{0, 1.0f}}, {}});
  const Query q = {{0, 1.0f}};
  std::vector<float> scores(4, 0.0f);
  // An empty list is not nullptr: it allows no document, while nullptr, as in Dense, searches them
  // all.
  const std::vector<int64_t> candidates = {1, 2, 3}, none;
  const auto hits = DenseTopK(c.View(), q.data(), q.size(), 5, &candidates, scores.data());
  // Doc 0 scores highest but is not a candidate, and doc 3 has no postings, so only 1 and 2 come
  // back.
  EXPECT_EQ(DocsOf(hits), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(DenseTopK(c.View(), q.data(), q.size(), 5, &none, scores.data()).empty());
}

TEST(TopKTest, CursorSeekFindsTheFirstEntryAtOrPast) {
  const std::vector<int32_t> docs = {1, 3, 5, 7, 9, 11, 13, 15, 17};
  for (int64_t target = 0; target <= 18; ++target) {
    Cursor<float, int32_t> c{0, static_cast<int32_t>(docs.size()), 1.0f, 0, 0.0};
    c.Seek(docs.data(), target);
    // Odd targets land on themselves and even ones on the next odd doc, e.g. 4 gives 5 and 0 gives
    // 1; past 17 the cursor reports INT64_MAX.
    const int64_t want = target <= 17 ? target + (target % 2 == 0 ? 1 : 0) : INT64_MAX;
    EXPECT_EQ(c.Doc(docs.data()), want) << target;
  }
}

// Pruned and dense agree hit for hit, scores bit for bit, on random corpora
// with few distinct weights (many ties), negative weights and repeated terms.
template <typename Weight, typename Index>
void AgreeOnRandomCorpora(uint32_t seed) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; ++round) {
    const int terms = 1 + static_cast<int>(rng() % 12);
    // Zero documents can occur, as can zero-length queries and a k of zero below.
    const int documents = static_cast<int>(rng() % 300);
    std::vector<std::vector<std::pair<int, Weight>>> by_document(static_cast<size_t>(documents));
    for (auto& doc : by_document) {
      for (int t = 0; t < terms; ++t)
        if (rng() % 4 == 0) doc.push_back({t, static_cast<Weight>(static_cast<int>(rng() % 7) - 1) / Weight(3)});
    }
    const Corpus<Weight, Index> c(terms, by_document);
    for (int i = 0; i < 20; ++i) {
      std::vector<QueryTerm<Weight, Index>> q;
      const int length = static_cast<int>(rng() % 6);
      for (int j = 0; j < length; ++j)
        q.push_back({static_cast<Index>(rng() % terms), static_cast<Weight>(static_cast<int>(rng() % 9) - 2) / 7});
      const size_t k = rng() % 12;
      const auto want = Dense(c, q, k);
      const auto got = Pruned(c, q, k);
      ASSERT_EQ(DocsOf(got), DocsOf(want)) << "round " << round << " query " << i;
      // Scores must be exactly equal, with no tolerance.
      for (size_t h = 0; h < got.size(); ++h) EXPECT_EQ(got[h].score, want[h].score);
    }
  }
}

TEST(TopKTest, PrunedAgreesWithDenseInFloat) { AgreeOnRandomCorpora<float, int32_t>(7); }
// The double run also uses 64-bit indexes and its own seed.
TEST(TopKTest, PrunedAgreesWithDenseInDouble) { AgreeOnRandomCorpora<double, int64_t>(11); }

}  // namespace
}  // namespace vorda::kit
