// The tokenizer's per-word helpers: which characters make a word a term, and
// the overlapping pairs of Chinese characters that a run of words gives.
#pragma once

namespace vorda::kit {

// Chinese characters: the unified ideographs with their extensions and the
// compatibility ideographs. The Yijing hexagram symbols inside the first
// block are symbols, not characters.
constexpr bool IsCjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF && !(c >= 0x4DC0 && c <= 0x4DFF)) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

// Walks the characters of consecutive words, one at a time. A pair is
// complete each time a Chinese character follows another; any other
// character ends the run, and so does Break (the end of a text).
class BigramRun {
 public:
  // Whether c completes a pair with the character before it (First()).
  bool Push(char32_t c) {
    if (!IsCjk(c)) {
      Break();
      return false;
    }
    const bool pair = has_previous_;
    first_ = previous_;
    previous_ = c;
    has_previous_ = true;
    return pair;
  }

  // The first character of the pair the last Push completed.
  char32_t First() const { return first_; }

  void Break() { has_previous_ = false; }

 private:
  char32_t previous_ = 0;
  char32_t first_ = 0;
  bool has_previous_ = false;
};

}  // namespace vorda::kit
