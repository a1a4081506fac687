// Cuts text into the dictionary words whose summed weights (log
// probabilities) are largest. A character that is no word of its own is still
// covered, as a one-character word scored with the dictionary's smallest
// weight, so the words always tile the input.
#ifndef VORDA_TYPING_TEXT_JIEBA_MP_SEGMENT_H_
#define VORDA_TYPING_TEXT_JIEBA_MP_SEGMENT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/jieba/DictTrie.h"
#include "tokenizer/jieba/PosTagger.h"
#include "tokenizer/jieba/PreFilter.h"
#include "tokenizer/jieba/SegmentTagged.h"
#include "tokenizer/jieba/Trie.h"
#include "tokenizer/jieba/Unicode.h"
#include "tokenizer/jieba/limonp/Logging.h"

namespace vorda {
namespace typing {
namespace text {
namespace jieba {

class MPSegment : public SegmentTagged {
 public:
  // Borrows the dictionary, which must outlive this segmenter. There is no
  // owning constructor, so copies share the dictionary safely.
  explicit MPSegment(const DictTrie* dictTrie) : dictTrie_(dictTrie), isNeedDestroy_(false) {
    XCHECK(dictTrie_ != nullptr);
  }

  ~MPSegment() override {
    if (isNeedDestroy_) {
      delete dictTrie_;
    }
  }

  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    Cut(sentence, words, MAX_WORD_LENGTH);
  }

  // Replaces words with the texts of the words of sentence.
  void Cut(const std::string& sentence, std::vector<std::string>& words,
           size_t max_word_len) const {
    CutSentence(sentence, words,
                [&](RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
                    std::vector<WordRange>& wrs) { Cut(begin, end, wrs, max_word_len); });
  }

  // Replaces words with the words of sentence.
  void Cut(const std::string& sentence, std::vector<Word>& words,
           size_t max_word_len = MAX_WORD_LENGTH) const {
    CutSentence(sentence, words,
                [&](RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
                    std::vector<WordRange>& wrs) { Cut(begin, end, wrs, max_word_len); });
  }

  // Appends the words of [begin, end), as inclusive ranges in text order, to
  // words; no word is longer than max_word_len runes, except that a single
  // character is always a candidate.
  //
  // The candidates of a position are looked up while the programme scores
  // it: a word starting at i ends after i, where the best scores are already
  // known, so no candidate list is stored and the working data is one score
  // and one choice per character, whatever the length of the range.
  void Cut(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
           std::vector<WordRange>& words, size_t max_word_len = MAX_WORD_LENGTH) const {
    const size_t n = static_cast<size_t>(end - begin);
    Step inline_steps[INLINE_STEPS];
    std::unique_ptr<Step[]> heap_steps;
    Step* steps = inline_steps;
    if (n > INLINE_STEPS) {
      heap_steps.reset(new Step[n]);
      steps = heap_steps.get();
    }
    BestPath(
        n,
        [&](size_t i, auto&& visit) {
          dictTrie_->ForEachCandidate(begin, end, i, max_word_len, visit);
        },
        [steps](size_t i) -> Step& { return steps[i]; });
    ReadPath(
        begin, n, [steps](size_t i) { return steps[i].length; }, words);
  }

  bool Tag(const std::string& src,
           std::vector<std::pair<std::string, std::string>>& res) const override {
    return tagger_.Tag(src, res, *this);
  }

  const DictTrie* GetDictTrie() const override { return dictTrie_; }

  bool IsUserDictSingleChineseWord(const Rune& value) const {
    return dictTrie_->IsUserDictSingleChineseWord(value);
  }

  // Best score from each position to the end, from the last position down.
  // Strictly greater wins: a tie keeps the earlier (shorter) candidate, a
  // score that is not a number never wins, and a score no better than
  // MIN_DOUBLE leaves the position without a chosen word.
  void CalcDP(std::vector<Dag>& dags) const {
    BestPath(
        dags.size(),
        [&dags](size_t i, auto&& visit) {
          for (const std::pair<size_t, const DictUnit*>& next : dags[i].nexts) {
            visit(next.first, next.second, next.second != nullptr ? next.second->weight : 0.0);
          }
        },
        [&dags](size_t i) -> Dag& { return dags[i]; });
  }

  // Reads the chosen path from the start, appending to words.
  void CutByDag(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
                const std::vector<Dag>& dags, std::vector<WordRange>& words) const {
    const size_t runes = static_cast<size_t>(end - begin);
    const size_t n = dags.size() < runes ? dags.size() : runes;
    ReadPath(
        begin, n,
        [&dags](size_t i) -> size_t {
          return dags[i].pInfo != nullptr ? dags[i].pInfo->word.size() : 1;
        },
        words);
  }

 private:
  // The score and the choice of one position, for the cut that stores no
  // candidate lists. The choice is kept as the length of the chosen word
  // (the trie's path to an entry is its word), so that reading the path
  // does not fetch the entries again.
  struct Step {
    double weight;
    size_t length;
  };
  // Ranges of up to this many characters (nearly every piece of a sentence)
  // keep their steps on the stack.
  static constexpr size_t INLINE_STEPS = 128;

  // The dynamic programme, for stored candidate lists (Dag) and for lists
  // looked up on the way alike. candidates(i, visit) calls visit(j, entry,
  // the entry's weight) for the words from i to j in their list order (the
  // trie keeps each weight beside its node, so the entry itself is not read
  // while scoring); record(i) is where the best score (weight) and choice
  // (the length of the word, or pInfo of a Dag) of i go.
  template <class Candidates, class Record>
  void BestPath(size_t n, Candidates&& candidates, Record&& record) const {
    const double min_weight = dictTrie_->GetMinWeight();
    for (size_t i = n; i-- > 0;) {
      const DictUnit* pick = nullptr;
      size_t pick_end = i;
      double best = MIN_DOUBLE;
      candidates(i, [&](size_t j, const DictUnit* unit, double weight) {
        double val = 0.0;
        if (j + 1 < n) {
          val += record(j + 1).weight;
        }
        val += unit != nullptr ? weight : min_weight;
        if (val > best) {
          pick = unit;
          pick_end = j;
          best = val;
        }
      });
      auto& step = record(i);
      step.weight = best;
      SetChoice(step, pick, pick_end - i + 1);
    }
  }

  // length is that of the word of unit; without a unit the position is
  // its own word.
  static void SetChoice(Step& step, const DictUnit* unit, size_t length) {
    step.length = unit != nullptr ? length : 1;
  }
  static void SetChoice(Dag& dag, const DictUnit* unit, size_t) { dag.pInfo = unit; }

  // Appends the words of the path through the n characters at begin, where
  // length(i) is the number of runes of the word chosen at i.
  template <class Length>
  static void ReadPath(RuneStrArray::const_iterator begin, size_t n, Length&& length,
                       std::vector<WordRange>& words) {
    size_t i = 0;
    while (i < n) {
      size_t k = length(i);
      // A chosen word always fits (the candidates never pass the range's
      // end); stay inside the range even if it did not.
      if (k == 0 || k > n - i) {
        k = 1;
      }
      words.push_back(WordRange(begin + i, begin + i + k - 1));
      i += k;
    }
  }

  const DictTrie* dictTrie_;
  bool isNeedDestroy_;
  PosTagger tagger_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vorda

#endif  // VORDA_TYPING_TEXT_JIEBA_MP_SEGMENT_H_
