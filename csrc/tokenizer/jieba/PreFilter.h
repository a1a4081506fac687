// Cuts a decoded sentence into the pieces the segmenters work on: every
// maximal run of non-separator characters, and every separator on its own.
#ifndef VORDA_TYPING_TEXT_JIEBA_PRE_FILTER_H_
#define VORDA_TYPING_TEXT_JIEBA_PRE_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "tokenizer/jieba/Unicode.h"
#include "tokenizer/jieba/limonp/Logging.h"
#include "tokenizer/jieba/limonp/StdExtension.h"

namespace vorda {
namespace typing {
namespace text {
namespace jieba {

class PreFilter {
 public:
  // Half-open range [begin, end) of the decoded sentence.
  struct Range {
    RuneStrArray::const_iterator begin;
    RuneStrArray::const_iterator end;
  };

  PreFilter(const std::unordered_set<Rune>& symbols, const std::string& sentence)
      : cursor_(nullptr), symbols_(symbols) {
    SummarizeSeparators();
    if (!DecodeRunesInString(sentence, sentence_)) {
      XLOG(ERROR) << "decode failed. ";
    }
    cursor_ = sentence_.begin();
  }
  // The filter keeps a reference to the separator set; a temporary would dangle.
  PreFilter(std::unordered_set<Rune>&&, const std::string&) = delete;

  // cursor_ and the ranges handed out point into sentence_, so a copy would
  // point into the original's storage.
  PreFilter(const PreFilter&) = delete;
  PreFilter& operator=(const PreFilter&) = delete;

  ~PreFilter() {}

  bool HasNext() const { return cursor_ < sentence_.end(); }

  // Call only after HasNext() returned true.
  Range Next() {
    Range range;
    range.begin = cursor_;
    const RuneStrArray::const_iterator end = sentence_.end();
    while (cursor_ != end) {
      if (IsSeparator(cursor_->rune)) {
        if (range.begin == cursor_) {
          ++cursor_;
        }
        range.end = cursor_;
        return range;
      }
      ++cursor_;
    }
    range.end = end;
    return range;
  }

 private:
  // Separator sets are a handful of characters, and the test runs once per
  // character of the sentence: ASCII separators are bits of a mask, a few
  // others a short list; only a large set is asked as it is.
  static constexpr size_t kListed = 8;

  void SummarizeSeparators() {
    if (symbols_.size() > kListed) {
      return;  // listed_ stays kNotListed
    }
    listed_ = 0;
    for (const Rune r : symbols_) {
      if (r < 0x80) {
        ascii_[r >> 6] |= uint64_t(1) << (r & 63);
      } else {
        others_[listed_++] = r;
      }
    }
  }

  bool IsSeparator(Rune r) const {
    if (listed_ == kNotListed) {
      return IsIn(symbols_, r);
    }
    if (r < 0x80) {
      return (ascii_[r >> 6] >> (r & 63)) & 1;
    }
    for (size_t i = 0; i < listed_; ++i) {
      if (others_[i] == r) {
        return true;
      }
    }
    return false;
  }

  static constexpr size_t kNotListed = kListed + 1;

  RuneStrArray::const_iterator cursor_;
  RuneStrArray sentence_;
  const std::unordered_set<Rune>& symbols_;
  uint64_t ascii_[2] = {0, 0};
  Rune others_[kListed] = {};
  size_t listed_ = kNotListed;  // the number of others_, or kNotListed
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vorda

#endif  // VORDA_TYPING_TEXT_JIEBA_PRE_FILTER_H_
