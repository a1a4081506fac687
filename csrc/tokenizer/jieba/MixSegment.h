// The segmenter behind cut: the dictionary cut first, then every stretch it
// left as single characters is re-cut by the HMM, so that words missing from
// the dictionary are still found. Single characters of the user dictionary
// are kept as they are.
#ifndef VORDA_TYPING_TEXT_JIEBA_MIX_SEGMENT_H_
#define VORDA_TYPING_TEXT_JIEBA_MIX_SEGMENT_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/jieba/DictTrie.h"
#include "tokenizer/jieba/HMMModel.h"
#include "tokenizer/jieba/HMMSegment.h"
#include "tokenizer/jieba/MPSegment.h"
#include "tokenizer/jieba/PosTagger.h"
#include "tokenizer/jieba/PreFilter.h"
#include "tokenizer/jieba/SegmentTagged.h"
#include "tokenizer/jieba/Trie.h"
#include "tokenizer/jieba/Unicode.h"

namespace vorda {
namespace typing {
namespace text {
namespace jieba {

class MixSegment : public SegmentTagged {
 public:
  // Borrows the dictionary and the model, which must outlive this segmenter.
  MixSegment(const DictTrie* dictTrie, const HMMModel* model) : mpSeg_(dictTrie), hmmSeg_(model) {}

  ~MixSegment() override {}

  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    Cut(sentence, words, true);
  }

  // Replaces words with the texts of the words of sentence.
  void Cut(const std::string& sentence, std::vector<std::string>& words, bool hmm) const {
    CutSentence(sentence, words,
                [&](RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
                    std::vector<WordRange>& wrs) { Cut(begin, end, wrs, hmm); });
  }

  // Replaces words with the words of sentence.
  void Cut(const std::string& sentence, std::vector<Word>& words, bool hmm) const {
    CutSentence(sentence, words,
                [&](RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
                    std::vector<WordRange>& wrs) { Cut(begin, end, wrs, hmm); });
  }

  // Replaces spans with the positions of the words of sentence.
  void Cut(const std::string& sentence, std::vector<WordSpan>& spans, bool hmm) const {
    CutSentence(sentence, spans,
                [&](RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
                    std::vector<WordRange>& wrs) { Cut(begin, end, wrs, hmm); });
  }

  // Appends the words of [begin, end), as inclusive ranges in text order, to
  // res. A dictionary word of several runes is never split, and a single rune
  // of the user dictionary is never joined with its neighbours.
  void Cut(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
           std::vector<WordRange>& res, bool hmm) const {
    if (!hmm) {
      mpSeg_.Cut(begin, end, res, MAX_WORD_LENGTH);
      return;
    }
    // The dictionary cut goes straight into res and is rewritten in place:
    // the HMM cut of a stretch of single runes gives at most one word per
    // rune, so the words written never overtake the words still to read.
    const size_t first = res.size();
    mpSeg_.Cut(begin, end, res, MAX_WORD_LENGTH);
    const size_t n = res.size();
    size_t written = first;
    size_t i = first;
    while (i < n) {
      if (!IsLoneRune(res[i])) {
        res[written++] = res[i++];
        continue;
      }
      size_t j = i + 1;
      while (j < n && IsLoneRune(res[j])) {
        ++j;
      }
      const RuneStrArray::const_iterator stretch_begin = res[i].left;
      const RuneStrArray::const_iterator stretch_end = res[j - 1].left + 1;
      hmmSeg_.Cut(stretch_begin, stretch_end, res);
      for (size_t k = n; k < res.size(); ++k) {
        res[written++] = res[k];
      }
      res.erase(res.begin() + static_cast<std::ptrdiff_t>(n), res.end());
      i = j;
    }
    res.erase(res.begin() + static_cast<std::ptrdiff_t>(written), res.end());
  }

  bool Tag(const std::string& src,
           std::vector<std::pair<std::string, std::string>>& res) const override {
    return tagger_.Tag(src, res, *this);
  }

  std::string LookupTag(const std::string& str) const { return tagger_.LookupTag(str, *this); }

  const DictTrie* GetDictTrie() const override { return mpSeg_.GetDictTrie(); }

 private:
  // A one-rune word that the HMM may join with its neighbours: anything but a
  // single character of the user dictionary.
  bool IsLoneRune(const WordRange& word) const {
    return word.left == word.right && !mpSeg_.IsUserDictSingleChineseWord(word.left->rune);
  }

  MPSegment mpSeg_;
  HMMSegment hmmSeg_;
  PosTagger tagger_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vorda

#endif  // VORDA_TYPING_TEXT_JIEBA_MIX_SEGMENT_H_
