// Tests of the tokenizer's native helpers: Chinese characters and their pairs.
#include "kit/terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vorda::kit::BigramRun;
using vorda::kit::IsCjk;

namespace {

// The pairs a run gives over words, written as strings of two characters.
std::vector<std::u32string> Pairs(const std::vector<std::u32string>& words) {
  // One run spans all words, so pairs cross word boundaries; each Push that returns true gives the
  // pair of First and the pushed character.
  std::vector<std::u32string> pairs;
  BigramRun run;
  for (const std::u32string& word : words) {
    for (char32_t c : word) {
      if (run.Push(c)) pairs.push_back({run.First(), c});
    }
  }
  return pairs;
}

TEST(IsCjkTest, BlocksAndTheirEdges) {
  struct Case {
    char32_t c;
    bool cjk;
  };
  // Cases sit on both sides of block edges; 0x4DC0 and 0x4DFF lie between 0x3400 and 0x9FFF yet
  // are not counted.
  const std::vector<Case> cases = {
      {U'中', true},    {0x3400, true},   {0x33FF, false}, {0x9FFF, true},   {0xA000, false},
      {0x4DC0, false},  {0x4DFF, false},  {0xF900, true},  {0xFAFF, true},   {0x20000, true},
      {0x3FFFF, true},  {0x40000, false}, {U'a', false},   {U'。', false},   {U'ア', false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCjk(c.c), c.cjk) << std::hex << static_cast<unsigned>(c.c);
}

TEST(BigramRunTest, PairsCrossWordsAndStopAtOtherCharacters) {
  struct Case {
    const char* name;
    std::vector<std::u32string> words;
    std::vector<std::u32string> pairs;
  };
  // A letter or a digit word resets the run, so only pairs whose characters are both CJK and
  // adjacent come out.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one character", {U"书"}, {}},
      {"inside a word", {U"图书馆"}, {U"图书", U"书馆"}},
      {"across words", {U"北京", U"大学"}, {U"北京", U"京大", U"大学"}},
      {"a letter ends the run", {U"中a国"}, {}},
      {"a digit word ends the run", {U"第", U"3", U"章节"}, {U"章节"}},
      {"extension B", {U"\U00020000\U00020001"}, {U"\U00020000\U00020001"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pairs(c.words), c.pairs) << c.name;
}

TEST(BigramRunTest, BreakEndsTheRun) {
  BigramRun run;
  EXPECT_FALSE(run.Push(U'北'));
  EXPECT_TRUE(run.Push(U'京'));
  EXPECT_EQ(run.First(), U'北');
  // After Break the next Push has no predecessor and returns false.
  run.Break();
  EXPECT_FALSE(run.Push(U'大'));
  EXPECT_TRUE(run.Push(U'学'));
  EXPECT_EQ(run.First(), U'大');
}

}  // namespace
