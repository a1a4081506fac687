/*
 * Tests the maximum-probability segmenter on small fixture dictionaries, one with plain weights
 * and one where AB's weight exactly equals A's plus B's. The dynamic programme is driven directly:
 * hand-built Dag arrays go through CalcDP and then CutByDag. The range Cut with a word-length
 * bound, the string and Word Cut overloads, and tagging are checked against fixed tables and
 * random text. The last test builds the reference cut with DictTrie::Find, CalcDP and CutByDag, in
 * that order, and requires the range Cut to return the same boundaries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "expect_tiles.h"
#include "test_support.h"
#include "tokenizer/jieba/DictTrie.h"
#include "tokenizer/jieba/MPSegment.h"
#include "tokenizer/jieba/Unicode.h"
#include "tokenizer/jieba/limonp/Logging.h"

namespace vorda::typing::text::jieba {
namespace {

typedef std::vector<std::string> Words;

// The words of text as the range cut gives them.
Words CutRange(const MPSegment& segment, const std::string& text, size_t max_word_len) {
  RuneStrArray runes;
  EXPECT_TRUE(DecodeRunesInString(text, runes));
  std::vector<WordRange> ranges;
  segment.Cut(runes.begin(), runes.end(), ranges, max_word_len);
  Words words;
  for (const WordRange& range : ranges) {
    words.push_back(GetWordFromRunes(text, range.left, range.right).word);
  }
  return words;
}

// mp_dict: A, B, AB and PQR, all of weight ln(1/4). mp_dict_tie: A and B of
// weight ln(1/4), AB of weight ln(1/16), exactly their sum.
class MPSegmentTest : public testing::Test {
 protected:
  MPSegmentTest()
      : dict_(Fixture("mp_dict.utf8")),
        tie_dict_(Fixture("mp_dict_tie.utf8")),
        segment_(&dict_),
        tie_segment_(&tie_dict_) {}

  // The tries are declared before the segmenters, which keep pointers to them, so the tries are
  // built first.
  DictTrie dict_;
  DictTrie tie_dict_;
  MPSegment segment_;
  MPSegment tie_segment_;
};

TEST_F(MPSegmentTest, FixtureWeights) {
  // Weights are natural logs of probabilities and are compared exactly. The minimum equals ln(1/4)
  // because all four words share that weight.
  const double quarter = std::log(0.25);
  EXPECT_EQ(dict_.Find(std::string("AB"))->weight, quarter);
  EXPECT_EQ(dict_.GetMinWeight(), quarter);
  const double a = tie_dict_.Find(std::string("A"))->weight;
  const double b = tie_dict_.Find(std::string("B"))->weight;
  EXPECT_EQ(tie_dict_.Find(std::string("AB"))->weight, a + b);  // an exact tie
}

// The programme on hand-built candidates for the two positions of A B:
// position 0 holds A (or no entry) and AB, position 1 holds B.
struct DPCase {
  const char* name;
  // The weights given to the A, B and AB entries; NaN and minus infinity test how the comparison
  // treats them.
  double a;
  double b;
  double ab;
  bool a_known;        // false: position 0 lists A without an entry
  const char* chosen;  // the entry chosen at position 0: "A", "AB" or "" (none)
  double score;        // the best score at position 0
  Words words;
};

// A position's score is the best, over its candidates, of the word's weight plus the score after
// the word, where the score past the end is 0. Trace of "longer word wins": A then B gives -1 + -1
// = -2, while AB gives -1.5, so AB is chosen. With AB at exactly -2, the first listed candidate,
// A, keeps the place.
TEST_F(MPSegmentTest, DynamicProgramme) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double min_weight = dict_.GetMinWeight();
  // The score a position keeps when no candidate beats it; a sum that reaches minus infinity can
  // never beat it.
  const double impossible = MIN_DOUBLE;
  const std::vector<DPCase> cases = {
      {"longer word wins", -1, -1, -1.5, true, "AB", -1.5, {"AB"}},
      {"tie keeps the shorter", -1, -1, -2, true, "A", -2, {"A", "B"}},
      {"shorter loses", -1, -1, -2.5, true, "A", -2, {"A", "B"}},
      {"NaN never wins", -1, -1, nan, true, "A", -2, {"A", "B"}},
      {"NaN never wins, first", nan, -1, -3, true, "AB", -3, {"AB"}},
      {"minus infinity is never taken", -inf, -1, -inf, true, "", impossible, {"A", "B"}},
      {"no entry scores the minimum", nan, -1, -5, false, "", -1 + min_weight, {"A", "B"}},
  };
  const std::string text = "AB";
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(text, runes));
  for (const DPCase& c : cases) {
    SCOPED_TRACE(c.name);
    DictUnit a, b, ab;
    ASSERT_TRUE(DecodeRunesInString(std::string("A"), a.word));
    ASSERT_TRUE(DecodeRunesInString(std::string("B"), b.word));
    ASSERT_TRUE(DecodeRunesInString(std::string("AB"), ab.word));
    a.weight = c.a;
    b.weight = c.b;
    ab.weight = c.ab;
    std::vector<Dag> dags(2);
    // Each candidate is the index of the word's last rune together with its entry; a null entry
    // stands for a single rune with no dictionary word and is scored with the dictionary's minimum
    // weight.
    dags[0].nexts.push_back(std::make_pair(size_t(0), c.a_known ? &a : nullptr));
    dags[0].nexts.push_back(std::make_pair(size_t(1), &ab));
    dags[1].nexts.push_back(std::make_pair(size_t(1), &b));
    dags[0].weight = dags[1].weight = 7.0;  // stale values must not matter

    // Position 1 must be scored before position 0, or the stale 7.0 would enter position 0's sum
    // and give -1 + 7.
    segment_.CalcDP(dags);
    const std::string chosen = c.chosen;
    const DictUnit* expected = chosen == "A" ? &a : chosen == "AB" ? &ab : nullptr;
    EXPECT_EQ(dags[0].pInfo, expected);
    EXPECT_EQ(dags[0].weight, c.score);
    EXPECT_EQ(dags[1].pInfo, &b);
    EXPECT_EQ(dags[1].weight, -1);

    std::vector<WordRange> ranges;
    // CutByDag follows each chosen entry from the start; a position with no chosen entry yields
    // one rune and moves on, which is how "A", "B" still comes out.
    segment_.CutByDag(runes.begin(), runes.end(), dags, ranges);
    Words words;
    for (const WordRange& range : ranges) {
      words.push_back(GetWordFromRunes(text, range.left, range.right).word);
    }
    EXPECT_EQ(words, c.words);
  }
}

struct CutCase {
  bool tie;  // cut with mp_dict_tie instead of mp_dict
  std::string sentence;
  size_t max_word_len;
  Words words;
};

// A bound of 0 acts like 1. In mp_dict, AB at ln(1/4) beats A plus B at ln(1/16). PQR becomes
// single runes when the bound is 2. In the tie dictionary, AB and A plus B score the same, and the
// shorter words are kept.
TEST_F(MPSegmentTest, Cuts) {
  const std::vector<CutCase> cases = {
      {false, "AB", MAX_WORD_LENGTH, {"AB"}},
      {false, "AB", 1, {"A", "B"}},
      {false, "AB", 0, {"A", "B"}},
      {false, "XAB", MAX_WORD_LENGTH, {"X", "AB"}},
      {false, "ABAB", MAX_WORD_LENGTH, {"AB", "AB"}},
      {false, "BAB", MAX_WORD_LENGTH, {"B", "AB"}},
      // P only starts PQR: it is an unknown character unless PQR fits.
      {false, "PQ", MAX_WORD_LENGTH, {"P", "Q"}},
      {false, "PQA", MAX_WORD_LENGTH, {"P", "Q", "A"}},
      {false, "PQR", MAX_WORD_LENGTH, {"PQR"}},
      {false, "PQR", 3, {"PQR"}},
      {false, "PQR", 2, {"P", "Q", "R"}},
      {false, "PQRAB", MAX_WORD_LENGTH, {"PQR", "AB"}},
      {false, "", MAX_WORD_LENGTH, {}},
      {true, "AB", MAX_WORD_LENGTH, {"A", "B"}},
      {true, "AB", 1, {"A", "B"}},
      {true, "ZAB", MAX_WORD_LENGTH, {"Z", "A", "B"}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.sentence + " / " + std::to_string(c.max_word_len));
    const MPSegment& segment = c.tie ? tie_segment_ : segment_;
    EXPECT_EQ(CutRange(segment, c.sentence, c.max_word_len), c.words);
    Words strings = {"stale"};
    segment.Cut(c.sentence, strings, c.max_word_len);
    EXPECT_EQ(strings, c.words);
    // The cut without a bound must equal the cut with MAX_WORD_LENGTH.
    if (c.max_word_len == MAX_WORD_LENGTH) {
      Words by_default = {"stale"};
      segment.Cut(c.sentence, by_default);
      EXPECT_EQ(by_default, c.words);
    }
  }
}

// Range cuts append to what is already there, and an empty range adds nothing. Single-rune X has
// left equal to right.
TEST_F(MPSegmentTest, RangeCutAppends) {
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(std::string("XAB"), runes));
  std::vector<WordRange> ranges;
  segment_.Cut(runes.begin(), runes.begin(), ranges);
  EXPECT_TRUE(ranges.empty());
  segment_.Cut(runes.begin(), runes.begin() + 1, ranges);
  segment_.Cut(runes.begin() + 1, runes.end(), ranges);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].left, runes.begin());
  EXPECT_EQ(ranges[0].right, runes.begin());
  EXPECT_EQ(ranges[1].left, runes.begin() + 1);
  EXPECT_EQ(ranges[1].right, runes.begin() + 2);
}

// Offsets count bytes and unicode offsets count runes. The fullwidth comma is 3 bytes, so the
// second AB starts at byte 5 but at rune 3.
TEST_F(MPSegmentTest, SentenceWordsAndOffsets) {
  const std::string sentence = "AB，AB";  // the comma is U+FF0C
  std::vector<Word> words(1, Word("stale", 9));
  segment_.Cut(sentence, words);
  ASSERT_EQ(words.size(), 3u);
  const std::vector<std::string> texts = {"AB", "，", "AB"};
  const std::vector<uint32_t> offsets = {0, 2, 5};
  const std::vector<uint32_t> unicode_offsets = {0, 2, 3};
  const std::vector<uint32_t> unicode_lengths = {2, 1, 2};
  for (size_t i = 0; i < words.size(); i++) {
    EXPECT_EQ(words[i].word, texts[i]);
    EXPECT_EQ(words[i].offset, offsets[i]);
    EXPECT_EQ(words[i].unicode_offset, unicode_offsets[i]);
    EXPECT_EQ(words[i].unicode_length, unicode_lengths[i]);
  }
}

// Each space, tab, line feed and punctuation mark becomes a one-rune word of its own, so two
// spaces give two words.
TEST_F(MPSegmentTest, SeparatorsAreWordsOfTheirOwn) {
  Words words;
  segment_.Cut("A B\tAB\n。AB  X", words);
  EXPECT_EQ(words, (Words{"A", " ", "B", "\t", "AB", "\n", "。", "AB", " ", " ", "X"}));
}

TEST_F(MPSegmentTest, UndecodableSentenceGivesNoWords) {
  ExpectUndecodableGivesNoWords(segment_, "AB\xE4\xB8");
}

TEST_F(MPSegmentTest, UserWordsTakePart) {
  // The user dictionary lifts AB to weight ln(16 / 16) = 0 and adds Q.
  DictTrie dict(Fixture("mp_dict_tie.utf8"), Fixture("mp_user.utf8"));
  MPSegment segment(&dict);
  Words words;
  segment.Cut("ABQ", words);
  EXPECT_EQ(words, (Words{"AB", "Q"}));
  // Only single runes that come from the user dictionary answer true: Q from mp_user, not A from
  // the base dictionary, and not Q in a segmenter with no user dictionary.
  EXPECT_TRUE(segment.IsUserDictSingleChineseWord('Q'));
  EXPECT_FALSE(segment.IsUserDictSingleChineseWord('A'));
  EXPECT_FALSE(segment_.IsUserDictSingleChineseWord('Q'));
}

// Tag appends after what res already holds. Runes without a dictionary entry, digits included, are
// tagged "x" one by one, and an empty sentence returns false.
TEST_F(MPSegmentTest, TagsWords) {
  EXPECT_EQ(segment_.GetDictTrie(), &dict_);
  std::vector<std::pair<std::string, std::string>> res = {{"pre", "p"}};
  EXPECT_TRUE(segment_.Tag("AB，XPQR12", res));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pre", "p"}, {"AB", "ab"}, {"，", "x"}, {"X", "x"}, {"PQR", "pqr"}, {"1", "x"}, {"2", "x"}};
  EXPECT_EQ(res, expected);
  res.clear();
  EXPECT_FALSE(segment_.Tag("", res));
}

TEST_F(MPSegmentTest, NullDictionaryIsRefused) {
  testing::internal::CaptureStderr();
  // The constructor checks the dictionary pointer, so a null one throws FatalError and logs the
  // failed expression.
  EXPECT_THROW(MPSegment segment(nullptr), limonp::FatalError);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" FATAL exp: [dictTrie_ != nullptr] false. "), std::string::npos) << log;
}

// Every cut covers its input exactly once, in order, whatever the text and
// the length bound.
TEST_F(MPSegmentTest, CutsTileTheInput) {
  // The alphabet mixes dictionary letters, unknown letters, separators, multi-byte characters and
  // a 4-byte character. A linear congruential generator, using its upper bits, picks from it, and
  // lengths run from 0 to 39.
  const std::vector<std::string> alphabet = {"A", "B", "P",  "Q",  "R", "X",
                                             "Z", " ", "，", "中", "1", "\xF0\x9F\x98\x80"};
  uint32_t state = 12345;
  for (int round = 0; round < 300; round++) {
    std::string sentence;
    const int length = round % 40;
    for (int i = 0; i < length; i++) {
      state = state * 1103515245u + 12345u;
      sentence += alphabet[(state >> 16) % alphabet.size()];
    }
    SCOPED_TRACE(sentence);
    for (size_t max_word_len : {size_t(1), size_t(2), MAX_WORD_LENGTH}) {
      for (const MPSegment* segment : {&segment_, &tie_segment_}) {
        std::vector<Word> words;
        segment->Cut(sentence, words, max_word_len);
        ExpectTiles(sentence, words);
        for (const Word& word : words) {
          // No word exceeds the bound in runes, with a bound of 0 counted as 1.
          EXPECT_LE(word.unicode_length, std::max<size_t>(max_word_len, 1));
        }
      }
    }
  }
}

// A long piece is searched in windows to bound its memory; the words must be
// those of the programme over the whole piece at once, also across window
// edges and with exact ties.
TEST_F(MPSegmentTest, LongPiecesCutAsAWhole) {
  // A larger dictionary, and pieces that are its words or fragments of them, produce long
  // overlapping matches.
  DictTrie words_dict(Fixture("jieba_dict.utf8"));
  MPSegment words_segment(&words_dict);
  const std::vector<std::string> pieces = {
      "我们", "喜欢", "北京",   "大学", "北京大学", "学生", "中华人民共和国",
      "共和", "人民", "研究生", "生命", "起源",     "的",   "x",
      "中",   "A",    "B",      "AB"};
  uint32_t state = 2024;
  // The lengths sit just below, at and above 8192 runes, plus two lengths several times larger.
  for (size_t runes : {size_t(8191), size_t(8192), size_t(8193), size_t(20000), size_t(40001)}) {
    std::string sentence;
    // Whole characters are copied by byte offset and length, and the last piece is cut short so
    // the sentence has exactly the requested number of runes.
    for (size_t count = 0; count < runes;) {
      state = state * 1103515245u + 12345u;
      RuneStrArray piece;
      ASSERT_TRUE(DecodeRunesInString(pieces[(state >> 16) % pieces.size()], piece));
      for (const RuneStr& rune : piece) {
        if (count == runes) break;
        sentence += pieces[(state >> 16) % pieces.size()].substr(rune.offset, rune.len);
        count++;
      }
    }
    RuneStrArray decoded;
    ASSERT_TRUE(DecodeRunesInString(sentence, decoded));
    ASSERT_EQ(decoded.size(), runes);
    for (const MPSegment* segment : {&words_segment, &tie_segment_}) {
      for (size_t max_word_len : {size_t(0), size_t(1), size_t(2), size_t(3), MAX_WORD_LENGTH}) {
        SCOPED_TRACE(testing::Message() << decoded.size() << " runes, max " << max_word_len);
        std::vector<Dag> dags;
        // The reference cut searches the whole piece at once: Find builds every position's
        // candidates, then CalcDP scores them, then CutByDag reads off the words.
        segment->GetDictTrie()->Find(decoded.begin(), decoded.end(), dags, max_word_len);
        segment->CalcDP(dags);
        std::vector<WordRange> expected;
        segment->CutByDag(decoded.begin(), decoded.end(), dags, expected);

        std::vector<WordRange> cut;
        // The range Cut over the same runes must give the reference boundaries word by word.
        segment->Cut(decoded.begin(), decoded.end(), cut, max_word_len);
        ASSERT_EQ(cut.size(), expected.size());
        for (size_t i = 0; i < cut.size(); i++) {
          ASSERT_EQ(cut[i].left, expected[i].left) << "word " << i;
          ASSERT_EQ(cut[i].right, expected[i].right) << "word " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorda::typing::text::jieba
