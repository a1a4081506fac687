// Tests of the dictionary trie.
#include "tokenizer/jieba/Trie.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using std::string;
using std::vector;
using namespace vorda::typing::text::jieba;

namespace {

typedef std::pair<size_t, const DictUnit*> Candidate;

Unicode U(const string& s) {
  Unicode u;
  EXPECT_TRUE(DecodeRunesInString(s, u)) << s;
  return u;
}

DictUnit Unit(const string& word, double weight, const string& tag = "") {
  DictUnit unit;
  unit.word = U(word);
  unit.weight = weight;
  unit.tag = tag;
  return unit;
}

vector<Candidate> Nexts(const Dag& dag) {
  return vector<Candidate>(dag.nexts.begin(), dag.nexts.end());
}

// Builds a trie of units, each under its own word, in vector order.
std::unique_ptr<Trie> TrieOf(const vector<DictUnit>& units) {
  vector<Unicode> keys;
  vector<const DictUnit*> values;
  for (const DictUnit& u : units) {
    keys.push_back(u.word);
    values.push_back(&u);
  }
  return std::unique_ptr<Trie>(new Trie(keys, values));
}

// Words AB, ABC and B; A, B, C, D stand for CJK runes.
class ABTrieTest : public testing::Test {
 protected:
  const string A = "\xE4\xB8\xAD";  // U+4E2D
  const string B = "\xE5\x9B\xBD";  // U+56FD
  const string C = "\xE4\xBA\xBA";  // U+4EBA
  const string D = "d";

  void SetUp() override {
    units_ = {Unit(A + B, -1.0), Unit(A + B + C, -2.0), Unit(B, -3.0)};
    trie_ = TrieOf(units_);
    ASSERT_TRUE(DecodeRunesInString(A + B + C + D, sentence_));
  }

  const DictUnit* Lookup(const string& s) const {
    RuneStrArray runes;
    EXPECT_TRUE(DecodeRunesInString(s, runes));
    return trie_->Find(runes.begin(), runes.end());
  }

  vector<DictUnit> units_;
  std::unique_ptr<Trie> trie_;
  RuneStrArray sentence_;
};

TEST_F(ABTrieTest, CandidatesByMaxWordLength) {
  const DictUnit* ab = &units_[0];
  const DictUnit* abc = &units_[1];
  const DictUnit* b = &units_[2];
  struct Case {
    size_t max_word_len;
    vector<vector<Candidate>> expected;
  };
  const vector<Case> cases = {
      {512, {{{0, nullptr}, {1, ab}, {2, abc}}, {{1, b}}, {{2, nullptr}}, {{3, nullptr}}}},
      {3, {{{0, nullptr}, {1, ab}, {2, abc}}, {{1, b}}, {{2, nullptr}}, {{3, nullptr}}}},
      {2, {{{0, nullptr}, {1, ab}}, {{1, b}}, {{2, nullptr}}, {{3, nullptr}}}},
      {1, {{{0, nullptr}}, {{1, b}}, {{2, nullptr}}, {{3, nullptr}}}},
      {0, {{{0, nullptr}}, {{1, b}}, {{2, nullptr}}, {{3, nullptr}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max_word_len=" + std::to_string(c.max_word_len));
    vector<Dag> dags;
    trie_->Find(sentence_.begin(), sentence_.end(), dags, c.max_word_len);
    ASSERT_EQ(dags.size(), 4u);
    for (size_t i = 0; i < dags.size(); ++i) {
      EXPECT_EQ(Nexts(dags[i]), c.expected[i]) << "position " << i;
      EXPECT_EQ(dags[i].runestr.rune, sentence_[i].rune);
      EXPECT_EQ(dags[i].runestr.offset, sentence_[i].offset);
      EXPECT_EQ(dags[i].pInfo, nullptr);
      EXPECT_EQ(dags[i].weight, 0.0);
    }
  }
}

TEST_F(ABTrieTest, DefaultMaxWordLengthIs512) {
  EXPECT_EQ(MAX_WORD_LENGTH, 512u);
  vector<Dag> dags;
  trie_->Find(sentence_.begin(), sentence_.end(), dags);
  ASSERT_EQ(dags.size(), 4u);
  EXPECT_EQ(dags[0].nexts.size(), 3u);
}

TEST_F(ABTrieTest, SubRangeIndexesAreRelativeToBegin) {
  vector<Dag> dags;
  trie_->Find(sentence_.begin() + 1, sentence_.end(), dags);
  ASSERT_EQ(dags.size(), 3u);
  EXPECT_EQ(Nexts(dags[0]), (vector<Candidate>{{0, &units_[2]}}));
  EXPECT_EQ(Nexts(dags[1]), (vector<Candidate>{{1, nullptr}}));
  // The range ends before C: AB is found, ABC is not.
  trie_->Find(sentence_.begin(), sentence_.begin() + 2, dags);
  ASSERT_EQ(dags.size(), 2u);
  EXPECT_EQ(Nexts(dags[0]), (vector<Candidate>{{0, nullptr}, {1, &units_[0]}}));
}

TEST_F(ABTrieTest, EmptyRange) {
  vector<Dag> dags;
  trie_->Find(sentence_.begin(), sentence_.begin(), dags);
  EXPECT_TRUE(dags.empty());
  EXPECT_EQ(trie_->Find(sentence_.begin(), sentence_.begin()), nullptr);
}

TEST_F(ABTrieTest, ExactLookup) {
  EXPECT_EQ(Lookup(A), nullptr);  // prefix only
  EXPECT_EQ(Lookup(A + B), &units_[0]);
  EXPECT_EQ(Lookup(A + B + C), &units_[1]);
  EXPECT_EQ(Lookup(B), &units_[2]);
  EXPECT_EQ(Lookup(A + B + D), nullptr);
  EXPECT_EQ(Lookup(A + B + C + D), nullptr);
  EXPECT_EQ(Lookup(C), nullptr);
  EXPECT_EQ(Lookup(D), nullptr);
}

TEST(TrieTest, LaterInsertionOfSameWordWins) {
  DictUnit first = Unit("ab", -1.0, "n");
  DictUnit second = Unit("ab", -2.0, "v");
  Trie trie({first.word, second.word}, {&first, &second});
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString("ab", runes));
  EXPECT_EQ(trie.Find(runes.begin(), runes.end()), &second);
}

TEST(TrieTest, EmptyWordChangesNothing) {
  DictUnit empty;
  empty.weight = 0.0;
  DictUnit a = Unit("a", -1.0);
  Trie trie({empty.word, a.word}, {&empty, &a});
  trie.InsertNode(Unicode(), &empty);
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString("ab", runes));
  vector<Dag> dags;
  trie.Find(runes.begin(), runes.end(), dags);
  EXPECT_EQ(Nexts(dags[0]), (vector<Candidate>{{0, &a}}));
  EXPECT_EQ(Nexts(dags[1]), (vector<Candidate>{{1, nullptr}}));
  EXPECT_EQ(trie.Find(runes.begin(), runes.begin()), nullptr);
}

TEST(TrieTest, EmptyTrie) {
  Trie trie({}, {});
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString("xyz", runes));
  vector<Dag> dags;
  trie.Find(runes.begin(), runes.end(), dags);
  ASSERT_EQ(dags.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Nexts(dags[i]), (vector<Candidate>{{i, nullptr}}));
  EXPECT_EQ(trie.Find(runes.begin(), runes.end()), nullptr);
}

// Many children under the root and under one inner node, so that the child
// maps grow through several sizes; every word must still be found, and no
// absent one.
TEST(TrieTest, WideFanOut) {
  vector<DictUnit> units;
  for (Rune r = 0x4E00; r < 0x4E00 + 3000; ++r) {
    DictUnit u;
    u.word.push_back(r);
    u.weight = -1.0;
    units.push_back(u);
    DictUnit pair_unit;
    pair_unit.word.push_back(0x4E00);
    pair_unit.word.push_back(r);
    pair_unit.weight = -2.0;
    units.push_back(pair_unit);
  }
  DictUnit zero;  // rune 0 is a key like any other
  zero.word.push_back(0);
  zero.weight = -3.0;
  units.push_back(zero);
  const std::unique_ptr<Trie> trie = TrieOf(units);
  for (const DictUnit& u : units) {
    RuneStrArray runes;
    for (size_t i = 0; i < u.word.size(); ++i) runes.push_back(RuneStr(u.word[i], 0, 1, 0, 1));
    EXPECT_EQ(trie->Find(runes.begin(), runes.end()), &u);
  }
  RuneStrArray absent;
  absent.push_back(RuneStr(0x4E00 + 3000, 0, 3, 0, 1));
  EXPECT_EQ(trie->Find(absent.begin(), absent.end()), nullptr);
  absent.clear();
  absent.push_back(RuneStr(0x4E01, 0, 3, 0, 1));
  absent.push_back(RuneStr(0x4E01, 3, 3, 1, 1));
  EXPECT_EQ(trie->Find(absent.begin(), absent.end()), nullptr);
}

TEST(TrieTest, LongWordAndManyCandidates) {
  // A word of 600 runes is found by the exact lookup but, being longer than
  // 512, never listed as a candidate. Its 599 prefixes of 2 runes and more
  // make more than 16 candidates at position 0.
  vector<DictUnit> units;
  units.reserve(600);
  for (size_t len = 1; len <= 600; ++len) {
    DictUnit u;
    for (size_t i = 0; i < len; ++i) u.word.push_back('a');
    u.weight = -1.0;
    units.push_back(u);
  }
  const std::unique_ptr<Trie> trie = TrieOf(units);
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(string(600, 'a'), runes));
  EXPECT_EQ(trie->Find(runes.begin(), runes.end()), &units[599]);
  vector<Dag> dags;
  trie->Find(runes.begin(), runes.end(), dags);
  ASSERT_EQ(dags.size(), 600u);
  ASSERT_EQ(dags[0].nexts.size(), 512u);
  for (size_t j = 0; j < 512; ++j) {
    EXPECT_EQ(dags[0].nexts[j].first, j);
    EXPECT_EQ(dags[0].nexts[j].second, &units[j]);
  }
  EXPECT_EQ(dags[599].nexts.size(), 1u);
  EXPECT_EQ(dags[100].nexts.size(), 500u);
}

TEST(DagTest, Defaults) {
  Dag dag;
  EXPECT_EQ(dag.runestr.rune, 0u);
  EXPECT_TRUE(dag.nexts.empty());
  EXPECT_EQ(dag.pInfo, nullptr);
  EXPECT_EQ(dag.weight, 0.0);
}

}  // namespace

namespace {

RuneStrArray RunesOf(const vector<Rune>& runes) {
  RuneStrArray out;
  for (size_t i = 0; i < runes.size(); ++i) {
    out.push_back(RuneStr(runes[i], static_cast<uint32_t>(i), 1, static_cast<uint32_t>(i), 1));
  }
  return out;
}

// A node finds its children by comparing them in turn up to a few children
// and through a table beyond: every fan-out around that limit, under the
// root and under an inner node, must find each child and nothing between.
TEST(TrieTest, EveryFanOut) {
  for (Rune fan_out : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 17u, 100u}) {
    SCOPED_TRACE("fan-out " + std::to_string(fan_out));
    vector<DictUnit> units;
    units.reserve(2 * fan_out);
    for (Rune k = 0; k < fan_out; ++k) {
      DictUnit top;  // under the root: 2k + 10
      top.word.push_back(2 * k + 10);
      top.weight = -1.0 - k;
      units.push_back(top);
      DictUnit inner;  // under the inner node 7: 7, 2k + 10
      inner.word.push_back(7);
      inner.word.push_back(2 * k + 10);
      inner.weight = -100.0 - k;
      units.push_back(inner);
    }
    std::unique_ptr<Trie> trie = TrieOf(units);
    for (const DictUnit& u : units) {
      vector<Rune> word(u.word.begin(), u.word.end());
      RuneStrArray runes = RunesOf(word);
      EXPECT_EQ(trie->Find(runes.begin(), runes.end()), &u);
      // The odd runes around and between the children are no words.
      word.back() += 1;
      runes = RunesOf(word);
      EXPECT_EQ(trie->Find(runes.begin(), runes.end()), nullptr);
      word.back() -= 2;
      runes = RunesOf(word);
      EXPECT_EQ(trie->Find(runes.begin(), runes.end()), nullptr);
    }
    RuneStrArray inner_only = RunesOf({7});
    EXPECT_EQ(trie->Find(inner_only.begin(), inner_only.end()), nullptr);
  }
}

// Keys come in any order, with repeats: the value inserted last wins, also
// when the repeat comes after longer words with the same beginning.
TEST(TrieTest, UnorderedKeysLaterValueWins) {
  vector<DictUnit> units = {Unit("b", -1.0), Unit("ab", -2.0), Unit("a", -3.0), Unit("abc", -4.0),
                            Unit("a", -5.0), Unit("b", -6.0),  Unit("ab", -7.0)};
  std::unique_ptr<Trie> trie = TrieOf(units);
  const struct {
    const char* word;
    const DictUnit* expected;
  } cases[] = {{"a", &units[4]},  {"b", &units[5]}, {"ab", &units[6]}, {"abc", &units[3]},
               {"abcd", nullptr}, {"ba", nullptr},  {"c", nullptr}};
  for (const auto& c : cases) {
    RuneStrArray runes;
    ASSERT_TRUE(DecodeRunesInString(c.word, runes));
    EXPECT_EQ(trie->Find(runes.begin(), runes.end()), c.expected) << c.word;
  }
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString("abc", runes));
  vector<Dag> dags;
  trie->Find(runes.begin(), runes.end(), dags);
  EXPECT_EQ(Nexts(dags[0]), (vector<Candidate>{{0, &units[4]}, {1, &units[6]}, {2, &units[3]}}));
  EXPECT_EQ(Nexts(dags[1]), (vector<Candidate>{{1, &units[5]}}));
}

// Inserting into a built trie keeps every earlier word, and replaces the
// value of an equal one.
TEST(TrieTest, InsertIntoBuiltTrie) {
  vector<DictUnit> units = {Unit("ab", -1.0), Unit("b", -2.0), Unit("ab", -3.0), Unit("abd", -4.0)};
  Trie trie({units[0].word, units[1].word}, {&units[0], &units[1]});
  trie.InsertNode(units[2].word, &units[2]);
  trie.InsertNode(units[3].word, &units[3]);
  trie.CreateTrie({U("b")}, {&units[1]});
  const struct {
    const char* word;
    const DictUnit* expected;
  } cases[] = {{"ab", &units[2]}, {"b", &units[1]}, {"abd", &units[3]}, {"a", nullptr}};
  for (const auto& c : cases) {
    RuneStrArray runes;
    ASSERT_TRUE(DecodeRunesInString(c.word, runes));
    EXPECT_EQ(trie.Find(runes.begin(), runes.end()), c.expected) << c.word;
  }
}

// The cut scores a candidate with the weight the trie keeps beside it,
// which must be the entry's weight to the last bit.
TEST(TrieTest, CandidateWeightsAreTheEntries) {
  vector<DictUnit> units = {Unit("a", -0.1), Unit("ab", -1e-300), Unit("abc", -12345.678901234567),
                            Unit("b", -0.0)};
  std::unique_ptr<Trie> trie = TrieOf(units);
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString("abcx", runes));
  size_t entries = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    trie->ForEachCandidate(runes.begin(), runes.end(), i, MAX_WORD_LENGTH,
                           [&entries](size_t, const DictUnit* unit, double weight) {
                             entries += unit != nullptr;
                             if (unit == nullptr) {
                               EXPECT_EQ(weight, 0.0);
                             } else {
                               EXPECT_EQ(std::memcmp(&weight, &unit->weight, sizeof weight), 0);
                             }
                           });
  }
  EXPECT_EQ(entries, 4u);  // a, ab, abc at 0 and b at 1
}

}  // namespace
