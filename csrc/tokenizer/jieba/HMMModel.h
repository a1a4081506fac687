// The four-state (B, E, M, S) hidden Markov model over characters that cuts
// the stretches the dictionary cannot explain. Loaded once from the HMM model
// file, then only read.
#ifndef VORDA_TYPING_TEXT_JIEBA_HMM_MODEL_H_
#define VORDA_TYPING_TEXT_JIEBA_HMM_MODEL_H_

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tokenizer/jieba/Unicode.h"
#include "tokenizer/jieba/limonp/LineReader.h"
#include "tokenizer/jieba/limonp/Logging.h"
#include "tokenizer/jieba/limonp/StringUtil.h"

namespace vorda {
namespace typing {
namespace text {
namespace jieba {

typedef std::unordered_map<Rune, double> EmitProbMap;

struct HMMModel {
  // A word ends after every character in an odd state (E or S).
  enum { B = 0, E = 1, M = 2, S = 3, STATUS_SUM = 4 };

  explicit HMMModel(const std::string& modelPath) {
    Init();
    LoadModel(modelPath);
  }

  // emitProbVec must point at the copy's own maps, never at the source's.
  HMMModel(const HMMModel& other) {
    Init();
    *this = other;
  }
  HMMModel& operator=(const HMMModel& other) {
    if (this != &other) {
      // Copy the maps first so that a failed allocation changes nothing.
      EmitProbMap b(other.emitProbB), e(other.emitProbE), m(other.emitProbM), s(other.emitProbS);
      EmitTable table(other.emit_table_);
      CopyNumbers(other);
      emitProbB.swap(b);
      emitProbE.swap(e);
      emitProbM.swap(m);
      emitProbS.swap(s);
      emit_table_.Swap(table);
    }
    return *this;
  }
  HMMModel& operator=(HMMModel&& other) noexcept {
    if (this != &other) {
      CopyNumbers(other);
      emitProbB.swap(other.emitProbB);
      emitProbE.swap(other.emitProbE);
      emitProbM.swap(other.emitProbM);
      emitProbS.swap(other.emitProbS);
      emit_table_.Swap(other.emit_table_);
    }
    return *this;
  }

  ~HMMModel() {}

  // Reads the model file. Any problem is a failed check (which throws), and
  // this model is then left exactly as it was: the file is read into a
  // fresh model that replaces this one only once all of it has been read.
  void LoadModel(const std::string& filePath) {
    HMMModel staged{Unloaded()};
    staged.ReadModel(filePath);
    staged.emit_table_.Build(staged.emitProbVec);
    *this = std::move(staged);
  }

  // The emission scores of rune r in the states B, E, M and S, MIN_DOUBLE
  // where a state's map lacks r: what GetEmitProb gives with that default,
  // one array read instead of four hash lookups. The rows are made from the
  // maps when the model is loaded; the maps are not changed afterwards.
  const double* EmitRow(Rune r) const { return emit_table_.Row(r); }

  double GetEmitProb(const EmitProbMap* ptMp, Rune key, double defVal) const {
    EmitProbMap::const_iterator cit = ptMp->find(key);
    if (cit == ptMp->end()) {
      return defVal;
    }
    return cit->second;
  }

  // The next line that is neither blank nor a comment, trimmed of ASCII
  // whitespace; false at the end of the file.
  static bool GetLine(std::ifstream& ifile, std::string& line) {
    limonp::LineReader reader(ifile, "");
    return GetLine(reader, line);
  }

  // Parses "c:value,c:value,..." into mp.
  static bool LoadEmitProb(const std::string& line, EmitProbMap& mp) {
    if (line.empty()) {
      return false;
    }
    std::vector<std::string> entries;
    std::vector<std::string> parts;
    Unicode unicode;
    limonp::Split(line, entries, ",");
    mp.reserve(mp.size() + entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      limonp::Split(entries[i], parts, ":");
      if (2 != parts.size()) {
        XLOG(ERROR) << "emitProb illegal.";
        return false;
      }
      if (!DecodeRunesInString(parts[0], unicode) || unicode.size() != 1) {
        XLOG(ERROR) << "TransCode failed.";
        return false;
      }
      double value = 0.0;
      if (!ReadLogProbability(parts[1], value)) {
        XLOG(ERROR) << "emitProb value illegal: " << limonp::Excerpt(entries[i]);
        return false;
      }
      mp[unicode[0]] = value;
    }
    return true;
  }

  // A log probability must be a finite number: a field without one used to
  // read as 0 (probability 1), and nan or inf turn every score of the
  // decoder that meets them into nan or inf. An impossible event is written
  // as a very negative number such as -3.14e+100.
  static bool ReadLogProbability(const std::string& field, double& value) {
    return limonp::ParseDoublePrefix(field, value) && std::isfinite(value);
  }

  char statMap[STATUS_SUM];
  double startProb[STATUS_SUM];
  double transProb[STATUS_SUM][STATUS_SUM];
  EmitProbMap emitProbB;
  EmitProbMap emitProbE;
  EmitProbMap emitProbM;
  EmitProbMap emitProbS;
  // Indexed by state; points at the four maps above and owns nothing.
  std::vector<EmitProbMap*> emitProbVec;

 private:
  // The four emission maps as one row of scores per rune: row 0 is the rune
  // that no map holds. Runes below U+10000 find their row number by index,
  // in 16 bits to keep the index small; the others, and any row number that
  // does not fit, are found through a map.
  class EmitTable {
   public:
    static constexpr double kAbsent = -3.14e+100;  // MIN_DOUBLE

    EmitTable() : rows_(STATUS_SUM, kAbsent) {}

    void Build(const std::vector<EmitProbMap*>& maps) {
      EmitTable built;
      for (size_t state = 0; state < maps.size() && state < STATUS_SUM; ++state) {
        for (const auto& [rune, prob] : *maps[state]) {
          built.RowFor(rune)[state] = prob;
        }
      }
      Swap(built);
    }

    const double* Row(Rune r) const {
      if (r < index_.size() && index_[r] != kInMap) {
        return &rows_[static_cast<size_t>(index_[r]) * STATUS_SUM];
      }
      if (others_.empty()) {
        return rows_.data();
      }
      const auto found = others_.find(r);
      return &rows_[found == others_.end() ? 0 : static_cast<size_t>(found->second) * STATUS_SUM];
    }

    void Swap(EmitTable& other) {
      rows_.swap(other.rows_);
      index_.swap(other.index_);
      others_.swap(other.others_);
    }

   private:
    static constexpr Rune kDirectRunes = 0x10000;
    static constexpr uint16_t kInMap = 0xFFFF;

    double* RowFor(Rune r) {
      if (r < kDirectRunes && index_.size() <= r) {
        index_.resize(static_cast<size_t>(r) + 1, 0);
      }
      const bool indexed = r < kDirectRunes && index_[r] != kInMap;
      uint32_t row = indexed ? index_[r] : others_[r];
      if (row == 0) {
        row = static_cast<uint32_t>(rows_.size() / STATUS_SUM);
        rows_.resize(rows_.size() + STATUS_SUM, kAbsent);
        if (indexed && row < kInMap) {
          index_[r] = static_cast<uint16_t>(row);
        } else {
          if (indexed) {
            index_[r] = kInMap;
          }
          others_[r] = row;
        }
      }
      return &rows_[static_cast<size_t>(row) * STATUS_SUM];
    }

    std::vector<double> rows_;
    std::vector<uint16_t> index_;
    std::unordered_map<Rune, uint32_t> others_;
  };

  EmitTable emit_table_;

  struct Unloaded {};

  explicit HMMModel(Unloaded) { Init(); }

  void Init() {
    statMap[B] = 'B';
    statMap[E] = 'E';
    statMap[M] = 'M';
    statMap[S] = 'S';
    for (size_t i = 0; i < STATUS_SUM; i++) {
      startProb[i] = 0.0;
      for (size_t j = 0; j < STATUS_SUM; j++) {
        transProb[i][j] = 0.0;
      }
    }
    emitProbVec.clear();
    emitProbVec.push_back(&emitProbB);
    emitProbVec.push_back(&emitProbE);
    emitProbVec.push_back(&emitProbM);
    emitProbVec.push_back(&emitProbS);
  }

  void CopyNumbers(const HMMModel& other) {
    for (size_t i = 0; i < STATUS_SUM; i++) {
      statMap[i] = other.statMap[i];
      startProb[i] = other.startProb[i];
      for (size_t j = 0; j < STATUS_SUM; j++) {
        transProb[i][j] = other.transProb[i][j];
      }
    }
  }

  // The significant lines of reader, as the public GetLine gives them.
  static bool GetLine(limonp::LineReader& reader, std::string& line) {
    while (reader.Next(line)) {
      limonp::Trim(line);
      if (line.empty() || limonp::StartsWith(line, "#")) {
        continue;
      }
      return true;
    }
    return false;
  }

  // The four numbers of a start or transition line into row. (The reader is
  // called ifile, as the file is in ReadModel: the checks' messages quote
  // their conditions.)
  static void ReadNumberLine(limonp::LineReader& ifile, std::string& line, double* row) {
    std::vector<std::string> tmp;
    XCHECK(GetLine(ifile, line));
    limonp::Split(line, tmp, " ");
    XCHECK(tmp.size() == STATUS_SUM);
    for (size_t j = 0; j < tmp.size(); j++) {
      XCHECK(ReadLogProbability(tmp[j], row[j]))
          << ifile.Where() << ": field " << j + 1
          << " is not a finite number, line:" << limonp::Excerpt(line);
    }
  }

  void ReadModel(const std::string& filePath) {
    std::ifstream ifile;
    if (limonp::IsFileName(filePath)) ifile.open(filePath.c_str());
    XCHECK(ifile.is_open()) << "open " << filePath << " failed";
    // A path that opens but cannot be read (a directory) says so, instead of
    // reading as a file without lines.
    ifile.peek();
    XCHECK(!ifile.bad()) << "read " << filePath << " failed";
    limonp::LineReader lines(ifile, filePath);
    ReadLines(lines);
    ifile.close();
  }

  void ReadLines(limonp::LineReader& ifile) {
    std::string line;
    ReadNumberLine(ifile, line, startProb);
    for (size_t i = 0; i < STATUS_SUM; i++) {
      ReadNumberLine(ifile, line, transProb[i]);
    }

    // The emission lines name their place when they fail: the ERROR line
    // before says what is wrong, but not where.
    XCHECK(GetLine(ifile, line));
    XCHECK(LoadEmitProb(line, emitProbB)) << ifile.Where();
    XCHECK(GetLine(ifile, line));
    XCHECK(LoadEmitProb(line, emitProbE)) << ifile.Where();
    XCHECK(GetLine(ifile, line));
    XCHECK(LoadEmitProb(line, emitProbM)) << ifile.Where();
    XCHECK(GetLine(ifile, line));
    XCHECK(LoadEmitProb(line, emitProbS)) << ifile.Where();
  }
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vorda

#endif  // VORDA_TYPING_TEXT_JIEBA_HMM_MODEL_H_
