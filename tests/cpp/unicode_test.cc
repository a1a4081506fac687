// Tests of runes, the lenient UTF-8 decoder and words.
#include "tokenizer/jieba/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using std::string;
using std::vector;
using namespace vorda::typing::text::jieba;

namespace {

// One expected decoded rune: its code point, the byte offset where its encoding starts in the
// input and how many bytes it spans.
struct Expected {
  Rune rune;
  uint32_t offset;
  uint32_t len;
};

// `ok` is the expected return value of both decoder overloads. Every failing case expects no runes
// at all, because a failed decode leaves the output empty rather than keeping the runes read
// before the bad byte.
struct DecodeCase {
  const char* name;
  string input;
  bool ok;
  vector<Expected> runes;  // unicode_offset is the index, unicode_length 1
};

TEST(DecodeRunesTest, ByteLevelTable) {
  // The lenient cases show the decoder choosing a sequence length from the lead byte alone and
  // masking the bits without checking them. For example, "\xE4\x41\x42" gives (0x4 << 12) | (0x01
  // << 6) | 0x02 = 0x4042, and a stray 0x80 is read as a two-byte lead, so 0x80 0x41 becomes 0x01.
  // Overlong forms, surrogates and values above 0x10FFFF pass through unchanged. Only a lead of
  // 0xF8 or higher, or too few bytes left, makes decoding fail.
  const vector<DecodeCase> cases = {
      {"empty", "", true, {}},
      {"ascii", "ab", true, {{0x61, 0, 1}, {0x62, 1, 1}}},
      {"mixed",
       "a\xE4\xB8\xAD"
       "b",
       true,
       {{0x61, 0, 1}, {0x4E2D, 1, 3}, {0x62, 4, 1}}},
      {"two byte", "\xC3\xA9", true, {{0xE9, 0, 2}}},
      {"four byte", "\xF0\x9F\x98\x80", true, {{0x1F600, 0, 4}}},
      {"nul byte", string("a\0b", 3), true, {{0x61, 0, 1}, {0, 1, 1}, {0x62, 2, 1}}},
      {"stray continuation", "\x80\x41", true, {{0x01, 0, 2}}},
      {"bad continuation 2", "\xC3\x41", true, {{0xC1, 0, 2}}},
      {"bad continuation 3", "\xE4\x41\x42", true, {{0x4042, 0, 3}}},
      {"overlong", "\xC0\xAF", true, {{0x2F, 0, 2}}},
      {"surrogate", "\xED\xA0\x80", true, {{0xD800, 0, 3}}},
      {"F7 lead", "\xF7\xBF\xBF\xBF", true, {{0x1FFFFF, 0, 4}}},
      {"truncated 3 of 1", "a\xE4", false, {}},
      {"truncated 3 of 2", "a\xE4\xB8", false, {}},
      {"truncated 2", "\xC3", false, {}},
      {"truncated 4 of 3", "\xF0\x9F\x98", false, {}},
      {"F8 lead",
       "a\xF8"
       "bcde",
       false,
       {}},
      {"FF lead", "\xFF", false, {}},
      {"FE after valid", "\xE4\xB8\xAD\xFE", false, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RuneStrArray runes;
    // The sentinel's fields are all 9, so it cannot match any expected rune if it survives. On
    // failure the array must also end up empty, not just left unextended.
    runes.push_back(RuneStr(9, 9, 9, 9, 9));  // replaced, not appended to
    EXPECT_EQ(DecodeRunesInString(c.input, runes), c.ok);
    ASSERT_EQ(runes.size(), c.runes.size());
    for (size_t i = 0; i < c.runes.size(); ++i) {
      EXPECT_EQ(runes[i].rune, c.runes[i].rune) << i;
      EXPECT_EQ(runes[i].offset, c.runes[i].offset) << i;
      EXPECT_EQ(runes[i].len, c.runes[i].len) << i;
      // unicode_offset counts runes, not bytes, so it equals the index even when earlier runes
      // span several bytes.
      EXPECT_EQ(runes[i].unicode_offset, i) << i;
      EXPECT_EQ(runes[i].unicode_length, 1u) << i;
    }

    Unicode unicode;
    // Same replacement check for the overload that yields bare code points; 42 would show up as a
    // leading extra element.
    unicode.push_back(42);
    EXPECT_EQ(DecodeRunesInString(c.input.data(), c.input.size(), unicode), c.ok);
    ASSERT_EQ(unicode.size(), c.runes.size());
    for (size_t i = 0; i < c.runes.size(); ++i) {
      EXPECT_EQ(unicode[i], c.runes[i].rune) << i;
    }
  }
}

TEST(DecodeRuneTest, SingleCharacter) {
  RuneStrLite r = DecodeRuneInString(
      "\xE4\xB8\xAD"
      "x",
      4);
  EXPECT_EQ(r.rune, 0x4E2Du);
  EXPECT_EQ(r.len, 3u);
  // A result with len 0 is the failure signal. A null pointer, a zero length and a truncated
  // sequence all produce it, and rune is 0 in each of these cases.
  r = DecodeRuneInString(nullptr, 3);
  EXPECT_EQ(r.len, 0u);
  EXPECT_EQ(r.rune, 0u);
  r = DecodeRuneInString("a", 0);
  EXPECT_EQ(r.len, 0u);
  r = DecodeRuneInString("\xE4\xB8", 2);
  EXPECT_EQ(r.len, 0u);
  EXPECT_EQ(r.rune, 0u);
}

// Each rune's offset must equal the sum of the previous lengths, so the runes cover every byte
// with no gap or overlap. That gives 100 × (3 + 1) = 400 bytes in 200 runes.
TEST(DecodeRunesTest, LongTextTilesTheInput) {
  string s;
  for (int i = 0; i < 100; ++i)
    s += "\xE4\xB8\xAD"
         "a";
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(s, runes));
  ASSERT_EQ(runes.size(), 200u);
  uint32_t offset = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    EXPECT_EQ(runes[i].offset, offset);
    EXPECT_EQ(runes[i].unicode_offset, i);
    offset += runes[i].len;
  }
  EXPECT_EQ(offset, s.size());
}

TEST(DecodeRunesTest, RefusesFourGigabytesOrMore) {
  // The accepted limit is 0xFFFFFFFF because offsets and lengths are stored as uint32_t; 2^32 and
  // SIZE_MAX are both refused.
  EXPECT_TRUE(IsDecodableLength(0));
  EXPECT_TRUE(IsDecodableLength(0xFFFFFFFFull));
  EXPECT_FALSE(IsDecodableLength(static_cast<size_t>(0x100000000ull)));
  EXPECT_FALSE(IsDecodableLength(static_cast<size_t>(-1)));
  // The decoders check the length before reading a byte.
  RuneStrArray runes;
  runes.push_back(RuneStr());
  // The stated length far exceeds the one-byte buffer, so this relies on the length check coming
  // before any read. The output is cleared even though nothing is decoded.
  EXPECT_FALSE(DecodeRunesInString("a", static_cast<size_t>(0x100000000ull), runes));
  EXPECT_TRUE(runes.empty());
  Unicode unicode;
  EXPECT_FALSE(DecodeRunesInString("a", static_cast<size_t>(0x100000000ull), unicode));
  EXPECT_TRUE(unicode.empty());
}

// The word tests cut ranges of runes out of a decoded text.
class WordTest : public testing::Test {
 protected:
  // Decodes `text`, which the runes point into for the rest of the test.
  void Decode(const string& text) {
    // Decoding the member copy rather than `text` keeps the offsets valid against `s`, which every
    // later call receives.
    s = text;
    ASSERT_TRUE(DecodeRunesInString(s, runes)) << s;
  }

  string s;
  RuneStrArray runes;
};

TEST_F(WordTest, GetWordFromRunes) {
  ASSERT_NO_FATAL_FAILURE(
      Decode("ab\xE4\xB8\xAD"
             "c"));
  // The end iterator is inclusive. Runes 1 and 2 are "b" (1 byte) and a 3-byte rune, so the word
  // is bytes 1 to 4, with unicode_length 2.
  Word w = GetWordFromRunes(s, runes.begin() + 1, runes.begin() + 2);
  EXPECT_EQ(w.word, "b\xE4\xB8\xAD");
  EXPECT_EQ(w.offset, 1u);
  EXPECT_EQ(w.unicode_offset, 1u);
  EXPECT_EQ(w.unicode_length, 2u);

  // Equal begin and end iterators select exactly one rune, not an empty word.
  Word last = GetWordFromRunes(s, runes.begin() + 3, runes.begin() + 3);
  EXPECT_EQ(last.word, "c");
  EXPECT_EQ(last.offset, 5u);
  EXPECT_EQ(last.unicode_offset, 3u);
  EXPECT_EQ(last.unicode_length, 1u);
}

TEST_F(WordTest, WordRange) {
  ASSERT_NO_FATAL_FAILURE(
      Decode("a\xE4\xB8\xAD"
             "b"));
  // Length is end minus begin plus one, so this 0-to-2 range covers three runes. The middle rune
  // is at least 0x80, which makes IsAllAscii false.
  WordRange all(runes.begin(), runes.begin() + 2);
  EXPECT_EQ(all.Length(), 3u);
  EXPECT_FALSE(all.IsAllAscii());
  WordRange first(runes.begin(), runes.begin());
  EXPECT_EQ(first.Length(), 1u);
  EXPECT_TRUE(first.IsAllAscii());
}

TEST_F(WordTest, GetWordsFromWordRangesAppends) {
  ASSERT_NO_FATAL_FAILURE(
      Decode("ab\xE4\xB8\xAD"
             "c"));

  vector<Word> words;
  words.push_back(Word("old", 7));
  // An empty range list must leave the existing word untouched, because this function appends
  // rather than replaces.
  GetWordsFromWordRanges(s, {}, words);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].word, "old");
  EXPECT_EQ(words[0].unicode_offset, 0u);

  vector<WordRange> wrs = {WordRange(runes.begin(), runes.begin() + 1),
                           WordRange(runes.begin() + 2, runes.begin() + 3)};
  GetWordsFromWordRanges(s, wrs, words);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].word, "ab");
  EXPECT_EQ(words[2].word,
            "\xE4\xB8\xAD"
            "c");
  // The two one-byte runes before it make the byte offset and the rune offset both 2.
  EXPECT_EQ(words[2].offset, 2u);
  EXPECT_EQ(words[2].unicode_offset, 2u);
  EXPECT_EQ(words[2].unicode_length, 2u);

  vector<string> strs = {"x", "y", "z", "w", "v"};
  // Unlike GetWordsFromWordRanges, this replaces the output: five stale strings shrink to three,
  // one grows to three, and no words clears it.
  GetStringsFromWords(words, strs);
  EXPECT_EQ(strs, (vector<string>{"old", "ab",
                                  "\xE4\xB8\xAD"
                                  "c"}));
  strs = {"x"};
  GetStringsFromWords(words, strs);
  EXPECT_EQ(strs.size(), 3u);
  GetStringsFromWords({}, strs);
  EXPECT_TRUE(strs.empty());
}

// Every form of a cut's result holds the same words: the texts, the Word
// records and the spans agree on each range, and each form replaces what was
// there before.
TEST_F(WordTest, WordRangesToEveryForm) {
  ASSERT_NO_FATAL_FAILURE(
      Decode("ab\xE4\xB8\xAD"
             "c\xF0\x9F\x98\x80"));
  // The three ranges are "ab", a 3-byte rune plus "c", and the lone 4-byte rune. They give byte
  // offsets 0, 2 and 6 with lengths 2, 4 and 4.
  const vector<WordRange> wrs = {WordRange(runes.begin(), runes.begin() + 1),
                                 WordRange(runes.begin() + 2, runes.begin() + 3),
                                 WordRange(runes.begin() + 4, runes.begin() + 4)};

  vector<string> strs = {"stale"};
  vector<Word> words = {Word("stale", 9)};
  // Four stale spans, one more than the result, show that the output is shrunk and not just
  // overwritten in place.
  vector<WordSpan> spans = {WordSpan{9, 9, 9, 9}, WordSpan{9, 9, 9, 9}, WordSpan{9, 9, 9, 9},
                            WordSpan{9, 9, 9, 9}};
  WordRangesTo(s, wrs, strs);
  WordRangesTo(s, wrs, words);
  WordRangesTo(s, wrs, spans);
  ASSERT_EQ(strs.size(), 3u);
  ASSERT_EQ(words.size(), 3u);
  ASSERT_EQ(spans.size(), 3u);
  const uint32_t offsets[3] = {0, 2, 6};
  const uint32_t lengths[3] = {2, 4, 4};
  const uint32_t unicode_offsets[3] = {0, 2, 4};
  const uint32_t unicode_lengths[3] = {2, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(strs[i], s.substr(offsets[i], lengths[i])) << i;
    EXPECT_EQ(words[i].word, strs[i]) << i;
    EXPECT_EQ(words[i].offset, offsets[i]) << i;
    EXPECT_EQ(words[i].unicode_offset, unicode_offsets[i]) << i;
    EXPECT_EQ(words[i].unicode_length, unicode_lengths[i]) << i;
    EXPECT_EQ(spans[i].offset, offsets[i]) << i;
    EXPECT_EQ(spans[i].len, lengths[i]) << i;
    EXPECT_EQ(spans[i].unicode_offset, unicode_offsets[i]) << i;
    EXPECT_EQ(spans[i].unicode_length, unicode_lengths[i]) << i;
  }
  WordRangesTo(s, {}, spans);
  EXPECT_TRUE(spans.empty());
}

// The encoder undoes the decoder at every boundary of the byte lengths.
TEST(EncodeRunesTest, RoundTripsThroughTheDecoder) {
  // The values sit on each side of the 1/2/3/4-byte limits (0x7F/0x80, 0x7FF/0x800,
  // 0xFFFF/0x10000) and include the surrogate 0xD800, which the encoder writes in three bytes and
  // the lenient decoder reads back.
  const Rune table[] = {0x00,   0x41,   0x7F,   0x80,    0x7FF,   0x800,
                        0x4E2D, 0xD800, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  for (const Rune r : table) {
    string s;
    AppendRune(r, s);
    const RuneStrLite decoded = DecodeRuneInString(s.data(), s.size());
    EXPECT_EQ(decoded.rune, r) << std::hex << r;
    EXPECT_EQ(decoded.len, s.size()) << std::hex << r;
    EXPECT_EQ(s.size(), r < 0x80 ? 1u : r < 0x800 ? 2u : r < 0x10000 ? 3u : 4u) << std::hex << r;
  }
  Unicode word;
  ASSERT_TRUE(DecodeRunesInString("a\xE4\xB8\xAD\xF0\x9F\x98\x80", word));
  EXPECT_EQ(EncodeRunes(word), "a\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // An empty rune sequence encodes to an empty string.
  EXPECT_EQ(EncodeRunes(Unicode()), "");
}

}  // namespace
