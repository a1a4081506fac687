// What the segmenter tests share: the names they use unqualified, and the
// checks of a cut's words that several segments must pass alike.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tokenizer/jieba/SegmentBase.h"
#include "tokenizer/jieba/Unicode.h"

// Each test file is a program of its own, so these names reach no other code.
using std::string;
using std::vector;
using namespace vorda::typing::text::jieba;
namespace limonp = vorda::typing::text::limonp;
using vorda::typing::text::test_support::Fixture;

namespace vorda::typing::text::jieba {

// A word as a cut should give it: its text and where it stands.
struct ExpectedWord {
  const char* word;
  uint32_t offset, unicode_offset, unicode_length;
};

inline void ExpectWords(const std::vector<Word>& words, const std::vector<ExpectedWord>& expected) {
  ASSERT_EQ(words.size(), expected.size());
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i].word, expected[i].word) << i;
    EXPECT_EQ(words[i].offset, expected[i].offset) << i;
    EXPECT_EQ(words[i].unicode_offset, expected[i].unicode_offset) << i;
    EXPECT_EQ(words[i].unicode_length, expected[i].unicode_length) << i;
  }
}

// A sentence that is not UTF-8 gives no words, not even those the output held
// before, and the log says why.
inline void ExpectUndecodableGivesNoWords(const SegmentBase& segment, const std::string& sentence) {
  std::vector<std::string> words = {"stale"};
  testing::internal::CaptureStderr();
  segment.Cut(sentence, words);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(words.empty());
  EXPECT_NE(log.find(" ERROR decode failed. \n"), std::string::npos) << log;
}

}  // namespace vorda::typing::text::jieba
