// Reads the lines of a resource file one at a time, with a bound on their
// length.
#ifndef VORDA_TYPING_TEXT_LIMONP_LINE_READER_H_
#define VORDA_TYPING_TEXT_LIMONP_LINE_READER_H_

#include <cstddef>
#include <istream>
#include <string>

#include "tokenizer/jieba/limonp/Logging.h"

namespace vorda {
namespace typing {
namespace text {
namespace limonp {

// No entry of any resource file comes near this; a longer line is malformed.
// The bound also stops an endless stream without line feeds (a resource path
// naming /dev/zero) after a mebibyte instead of when memory runs out.
inline constexpr size_t MAX_LINE_LENGTH = size_t{1} << 20;

// Lines end at LF, which is not part of the line; the last line needs no LF
// and an LF at the very end gives no extra line; a CR before the LF stays in
// the line. The stream is read as it comes, so pipes work as resource paths.
// A read error ends the lines like the end of the file: callers check the
// stream's bad() afterwards.
class LineReader {
 public:
  // path names the file in messages.
  LineReader(std::istream& in, const std::string& path, size_t max_length = MAX_LINE_LENGTH)
      : in_(in), path_(path), max_length_(max_length) {}

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into line; false at the end of the input. A line longer
  // than the bound is a failed check (FatalError) naming the file and line.
  bool Next(std::string& line) {
    line.clear();
    bool read_any = false;
    for (;;) {
      in_.getline(chunk_, sizeof chunk_);
      const size_t got = static_cast<size_t>(in_.gcount());
      if (in_.bad()) {
        return false;
      }
      if (in_.fail() && !in_.eof()) {
        // The chunk filled up before the LF: the line goes on.
        in_.clear();
        Append(line, got);
        read_any = true;
        continue;
      }
      if (in_.eof()) {
        Append(line, got);
        read_any = read_any || got > 0;
        if (read_any) ++line_number_;
        return read_any;
      }
      Append(line, got - 1);  // gcount counts the LF, which is not stored
      ++line_number_;
      return true;
    }
  }

  // The number of the line Next returned last, counting from 1.
  size_t LineNumber() const { return line_number_; }

  const std::string& Path() const { return path_; }

  // "path:line", for messages about the line Next returned last.
  std::string Where() const { return path_ + ":" + std::to_string(line_number_); }

 private:
  void Append(std::string& line, size_t count) {
    const bool line_fits = line.size() + count <= max_length_;
    XCHECK(line_fits) << path_ << ":" << line_number_ + 1 << ": a line longer than " << max_length_
                      << " bytes; the file is malformed";
    line.append(chunk_, count);
  }

  std::istream& in_;
  std::string path_;
  size_t max_length_;
  size_t line_number_ = 0;
  char chunk_[1 << 14];
};

}  // namespace limonp
}  // namespace text
}  // namespace typing
}  // namespace vorda

#endif  // VORDA_TYPING_TEXT_LIMONP_LINE_READER_H_
