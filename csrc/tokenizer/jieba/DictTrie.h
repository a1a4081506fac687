// The segmentation dictionary: loads the main and user
// dictionary files, turns frequencies into log-probability weights, keeps
// the weight statistics and the user dictionary's single characters, and
// builds the rune trie over all entries.
//
// Every loading failure is a check statement: a FATAL line on standard error,
// then limonp::FatalError, so a DictTrie is either complete or not built.
#ifndef VORDA_TYPING_TEXT_JIEBA_DICT_TRIE_H_
#define VORDA_TYPING_TEXT_JIEBA_DICT_TRIE_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tokenizer/jieba/Trie.h"
#include "tokenizer/jieba/Unicode.h"
#include "tokenizer/jieba/limonp/LineReader.h"
#include "tokenizer/jieba/limonp/Logging.h"
#include "tokenizer/jieba/limonp/StdExtension.h"
#include "tokenizer/jieba/limonp/StringUtil.h"

namespace vorda {
namespace typing {
namespace text {
namespace jieba {

inline constexpr size_t DICT_COLUMN_NUM = 3;
inline constexpr const char* UNKNOWN_TAG = "";

class DictTrie {
 public:
  enum UserWordWeightOption {
    WordWeightMin = 0,
    WordWeightMedian = 1,
    WordWeightMax = 2,
  };

  DictTrie(const std::string& dict_path, const std::string& user_dict_paths = "",
           UserWordWeightOption user_word_weight_opt = WordWeightMedian) {
    Init(dict_path, user_dict_paths, user_word_weight_opt);
  }

  // Members go in reverse order: the trie, then the entries.
  ~DictTrie() = default;

  DictTrie(const DictTrie&) = delete;
  DictTrie& operator=(const DictTrie&) = delete;

  const DictUnit* Find(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end) const {
    return trie_->Find(begin, end);
  }

  void Find(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
            std::vector<Dag>& res, size_t max_word_len = MAX_WORD_LENGTH) const {
    trie_->Find(begin, end, res, max_word_len);
  }

  // The candidates of position i, as the trie's ForEachCandidate gives them.
  template <class Visit>
  void ForEachCandidate(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
                        size_t i, size_t max_word_len, Visit&& visit) const {
    trie_->ForEachCandidate(begin, end, i, max_word_len, std::forward<Visit>(visit));
  }

  // The entry of a whole word given as UTF-8; null if it is no word or cannot
  // be decoded.
  const DictUnit* Find(const std::string& word) const {
    RuneStrArray runes;
    if (!DecodeRunesInString(word, runes)) {
      return nullptr;
    }
    return trie_->Find(runes.begin(), runes.end());
  }

  bool IsUserDictSingleChineseWord(const Rune& word) const {
    return IsIn(user_dict_single_chinese_word_, word);
  }

  double GetMinWeight() const { return min_weight_; }

  // Statistics, for inspection and tests.
  double GetMaxWeight() const { return max_weight_; }
  double GetMedianWeight() const { return median_weight_; }
  double GetFreqSum() const { return freq_sum_; }
  double GetUserWordDefaultWeight() const { return user_word_default_weight_; }
  // All entries: the main dictionary's, then the user dictionaries'.
  const std::vector<DictUnit>& GetDictUnits() const { return static_node_infos_; }

  static bool WeightCompare(const DictUnit& lhs, const DictUnit& rhs) {
    return lhs.weight < rhs.weight;
  }

 private:
  void Init(const std::string& dict_path, const std::string& user_dict_paths,
            UserWordWeightOption user_word_weight_opt) {
    const std::vector<size_t> lines = LoadDict(dict_path);
    freq_sum_ = CalcFreqSum(static_node_infos_);
    CalculateWeight(static_node_infos_, freq_sum_, dict_path, lines);
    SetStaticWordWeights(user_word_weight_opt);
    if (user_dict_paths.size()) {
      LoadUserDict(user_dict_paths);
    }
    Shrink(static_node_infos_);
    CreateTrie(static_node_infos_);
  }

  // A frequency must be a positive number: 0 (also -0, or a number too small
  // to represent) gives the weight minus infinity, which would become the
  // dictionary's smallest weight and spoil every cut of an unknown character;
  // a negative one gives a weight that is not a number; a field without a
  // number used to read as 0.
  static bool ReadFrequency(const std::string& field, double& frequency) {
    return limonp::ParseDoublePrefix(field, frequency) && frequency > 0.0 &&
           std::isfinite(frequency);
  }

  // Reads the main dictionary into the entries, streaming line by line.
  // Returns the line number of each entry, for messages about its weight.
  std::vector<size_t> LoadDict(const std::string& filePath) {
    std::ifstream ifs;
    if (limonp::IsFileName(filePath)) ifs.open(filePath.c_str(), std::ios::in | std::ios::binary);
    XCHECK(ifs.is_open()) << "open " << filePath << " failed.";
    std::vector<size_t> lines;
    std::vector<std::string> buf;
    std::string line;
    DictUnit node_info;
    double sum = 0.0;
    limonp::LineReader reader(ifs, filePath);
    while (reader.Next(line)) {
      limonp::Split(line, buf, " ");
      XCHECK(buf.size() == DICT_COLUMN_NUM)
          << "split result illegal, line:" << limonp::Excerpt(line);
      double frequency = 0.0;
      XCHECK(ReadFrequency(buf[1], frequency))
          << reader.Where()
          << ": the frequency is not a positive number, line:" << limonp::Excerpt(line);
      if (MakeNodeInfo(node_info, buf[0], frequency, buf[2])) {
        // The same additions in the same order as CalcFreqSum: an overflow
        // here is the one the sum would meet.
        sum += frequency;
        XCHECK(std::isfinite(sum)) << reader.Where()
                                   << ": the frequencies of the main dictionary sum to more "
                                      "than the largest number, line:"
                                   << limonp::Excerpt(line);
        static_node_infos_.push_back(std::move(node_info));
        lines.push_back(reader.LineNumber());
      }
    }
    XCHECK(!ifs.bad()) << "read " << filePath << " failed";
    return lines;
  }

  // Each distinct path once: a path listed again adds nothing new, and
  // reading it again for every mention cost time and memory for nothing.
  void LoadUserDict(const std::string& filePaths) {
    std::vector<std::string> files = limonp::Split(filePaths, "|;");
    std::unordered_set<std::string> loaded;
    std::string line;
    for (size_t i = 0; i < files.size(); i++) {
      if (!loaded.insert(files[i]).second) {
        continue;
      }
      std::ifstream ifs;
      if (limonp::IsFileName(files[i])) ifs.open(files[i].c_str(), std::ios::in | std::ios::binary);
      XCHECK(ifs.is_open()) << "open " << files[i] << " failed";
      limonp::LineReader reader(ifs, files[i]);
      while (reader.Next(line)) {
        if (line.size() == 0) {
          continue;
        }
        InserUserDictNode(line, reader);
      }
      XCHECK(!ifs.bad()) << "read " << files[i] << " failed";
    }
  }

  // reader is where the line came from, for messages.
  void InserUserDictNode(const std::string& line, const limonp::LineReader& reader) {
    std::vector<std::string> buf;
    DictUnit node_info;
    limonp::Split(line, buf, " ");
    if (buf.size() == 1) {
      MakeNodeInfo(node_info, buf[0], user_word_default_weight_, UNKNOWN_TAG);
    } else if (buf.size() == 2) {
      MakeNodeInfo(node_info, buf[0], user_word_default_weight_, buf[1]);
    } else if (buf.size() == 3) {
      long number = 0;
      const bool has_number = limonp::ParseLongPrefix(buf[1], number);
      const int freq = static_cast<int>(number);
      // As in the main dictionary, a frequency that is not positive gives a
      // weight of minus infinity or not a number.
      XCHECK(has_number && freq > 0)
          << reader.Where()
          << ": the frequency is not a positive number, line:" << limonp::Excerpt(line);
      double weight = log(1.0 * freq / freq_sum_);
      MakeNodeInfo(node_info, buf[0], weight, buf[2]);
    } else {
      return;
    }
    const bool single = node_info.word.size() == 1;
    const Rune rune = single ? node_info.word[0] : 0;
    static_node_infos_.push_back(std::move(node_info));
    if (single) {
      user_dict_single_chinese_word_.insert(rune);
    }
  }

  bool MakeNodeInfo(DictUnit& node_info, const std::string& word, double weight,
                    const std::string& tag) {
    if (!DecodeRunesInString(word, node_info.word)) {
      XLOG(ERROR) << "Decode " << limonp::Excerpt(word) << " failed.";
      return false;
    }
    node_info.weight = weight;
    node_info.tag = tag;
    return true;
  }

  double CalcFreqSum(const std::vector<DictUnit>& node_infos) const {
    double sum = 0.0;
    for (size_t i = 0; i < node_infos.size(); i++) {
      sum += node_infos[i].weight;
    }
    return sum;
  }

  // weight = ln(frequency / sum). The loader has checked every frequency and
  // the sum; a weight can still come out infinite when a tiny frequency
  // divided by a huge sum underflows, and such a dictionary is rejected.
  // lines holds the line of each entry in path. An empty dictionary is left
  // to SetStaticWordWeights, which rejects it.
  void CalculateWeight(std::vector<DictUnit>& node_infos, double sum, const std::string& path,
                       const std::vector<size_t>& lines) const {
    if (node_infos.empty()) {
      return;
    }
    XCHECK(sum > 0.0 && std::isfinite(sum)) << "the frequencies of the main dictionary sum to "
                                            << sum << "; they must sum to a positive number";
    for (size_t i = 0; i < node_infos.size(); i++) {
      DictUnit& node_info = node_infos[i];
      const double frequency = node_info.weight;
      node_info.weight = log(frequency / sum);
      XCHECK(std::isfinite(node_info.weight))
          << path << ":" << lines[i] << ": the weight of "
          << limonp::Excerpt(EncodeRunes(node_info.word)) << " (frequency " << frequency << " of "
          << sum << ") is not a finite number";
    }
  }

  // min, max and the median (element n / 2 of the ascending weights). Only
  // the weights are ordered: the same values as sorting a copy of the
  // entries by WeightCompare, without copying the entries.
  void SetStaticWordWeights(UserWordWeightOption option) {
    XCHECK(!static_node_infos_.empty());
    std::vector<double> weights;
    weights.reserve(static_node_infos_.size());
    for (size_t i = 0; i < static_node_infos_.size(); i++) {
      weights.push_back(static_node_infos_[i].weight);
    }
    const size_t mid = weights.size() / 2;
    std::nth_element(weights.begin(), weights.begin() + mid, weights.end());
    median_weight_ = weights[mid];
    min_weight_ = *std::min_element(weights.begin(), weights.begin() + mid + 1);
    max_weight_ = *std::max_element(weights.begin() + mid, weights.end());
    switch (option) {
      case WordWeightMin:
        user_word_default_weight_ = min_weight_;
        break;
      case WordWeightMedian:
        user_word_default_weight_ = median_weight_;
        break;
      default:
        user_word_default_weight_ = max_weight_;
        break;
    }
  }

  // Gives back the excess capacity before the trie takes pointers into the
  // vector. The entries are moved, not copied.
  void Shrink(std::vector<DictUnit>& units) const {
    if (units.capacity() == units.size()) {
      return;
    }
    std::vector<DictUnit> temp(std::make_move_iterator(units.begin()),
                               std::make_move_iterator(units.end()));
    units.swap(temp);
  }

  // The trie of every entry under its word, a later entry winning over an
  // earlier one with the same word, built at once straight from the entries
  // (the keys are not copied first); the trie skips empty words.
  void CreateTrie(const std::vector<DictUnit>& dictUnits) { trie_.reset(new Trie(dictUnits)); }

  std::vector<DictUnit> static_node_infos_;
  std::deque<DictUnit> active_node_infos_;  // nothing adds to it
  std::unique_ptr<Trie> trie_;

  double freq_sum_ = 0.0;
  double min_weight_ = 0.0;
  double max_weight_ = 0.0;
  double median_weight_ = 0.0;
  double user_word_default_weight_ = 0.0;
  std::unordered_set<Rune> user_dict_single_chinese_word_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vorda

#endif  // VORDA_TYPING_TEXT_JIEBA_DICT_TRIE_H_
