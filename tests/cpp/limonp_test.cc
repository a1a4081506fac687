// Tests of the segmentation engine's support utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "tokenizer/jieba/limonp/LineReader.h"
#include "tokenizer/jieba/limonp/LocalVector.h"
#include "tokenizer/jieba/limonp/Logging.h"
#include "tokenizer/jieba/limonp/StdExtension.h"
#include "tokenizer/jieba/limonp/StringUtil.h"

namespace limonp = vorda::typing::text::limonp;
using std::string;
using std::vector;

namespace {

// One row of the split table. Each character of pattern is a separator by itself, so "|;" splits
// at either one, and maxsplit caps how many splits are made.
struct SplitCase {
  string src;
  string pattern;
  size_t maxsplit;
  vector<string> expected;
};

// Trace of the rules the table fixes: a leading separator gives an empty first piece (" a" gives
// "", "a"), but a trailing one adds no piece ("a " gives just "a"). maxsplit 1 on "a b c" stops
// after one split and leaves "b c" whole, and 0 returns the source unsplit. A tab is not a
// separator unless it is listed.
TEST(SplitTest, Table) {
  const size_t kAll = string::npos;
  const vector<SplitCase> cases = {
      {"a  b", " ", kAll, {"a", "", "b"}},
      {" a", " ", kAll, {"", "a"}},
      {"a ", " ", kAll, {"a"}},
      {"", " ", kAll, {}},
      {"   ", " ", kAll, {"", "", ""}},
      {"x|y;z", "|;", kAll, {"x", "y", "z"}},
      {"x|;y", "|;", kAll, {"x", "", "y"}},
      {"a b c", " ", 1, {"a", "b c"}},
      {"a b c", " ", 0, {"a b c"}},
      {"a b c", " ", kAll, {"a", "b", "c"}},
      {"abc", " ", kAll, {"abc"}},
      {"a\tb c", " ", kAll, {"a\tb", "c"}},
  };
  for (const SplitCase& c : cases) {
    // The output starts non-empty, so the check proves that Split replaces the vector's contents
    // rather than appending to them.
    vector<string> res = {"stale"};
    limonp::Split(c.src, res, c.pattern, c.maxsplit);
    EXPECT_EQ(res, c.expected) << "src='" << c.src << "' pattern='" << c.pattern
                               << "' maxsplit=" << c.maxsplit;
    // The overload that returns its result must agree with the overload that fills a vector.
    EXPECT_EQ(limonp::Split(c.src, c.pattern, c.maxsplit), c.expected) << "src='" << c.src << "'";
  }
}

// Trim strips in place and returns the result. Only single-byte ASCII whitespace counts, so
// multi-byte space characters survive at either end.
TEST(TrimTest, RemovesAsciiWhitespaceOnly) {
  string s = "\t word \r\n";
  EXPECT_EQ(limonp::Trim(s), "word");
  EXPECT_EQ(s, "word");

  const string ideographic_space = "\xE3\x80\x80";  // U+3000
  string lead = ideographic_space + "x";
  EXPECT_EQ(limonp::Trim(lead), ideographic_space + "x");
  string trail = "x" + ideographic_space;
  EXPECT_EQ(limonp::Trim(trail), "x" + ideographic_space);

  // All six ASCII whitespace characters are stripped, which leaves nothing.
  string blank = " \t\n\v\f\r";
  EXPECT_EQ(limonp::Trim(blank), "");

  string empty;
  EXPECT_EQ(limonp::Trim(empty), "");

  string nbsp = "\xC2\xA0y\xC2\xA0";  // U+00A0 is not trimmed either
  EXPECT_EQ(limonp::Trim(nbsp), "\xC2\xA0y\xC2\xA0");
}

TEST(TrimTest, LeftAndRight) {
  string s = "  a b  ";
  EXPECT_EQ(limonp::LTrim(s), "a b  ");
  string t = "  a b  ";
  EXPECT_EQ(limonp::RTrim(t), "  a b");
}

TEST(IsSpaceTest, Values) {
  EXPECT_TRUE(limonp::IsSpace(' '));
  EXPECT_TRUE(limonp::IsSpace('\r'));
  EXPECT_FALSE(limonp::IsSpace('a'));
  // Values outside the byte range answer false.
  EXPECT_FALSE(limonp::IsSpace(0x100));
  EXPECT_FALSE(limonp::IsSpace(0xFFFFFF80u));  // byte 0x80 as a widened signed char
}

TEST(StartsWithTest, Values) {
  EXPECT_TRUE(limonp::StartsWith("#abc", "#"));
  // An empty text has no first character to match, but an empty prefix matches any text, including
  // the empty one.
  EXPECT_FALSE(limonp::StartsWith("", "#"));
  EXPECT_TRUE(limonp::StartsWith("", ""));
  EXPECT_TRUE(limonp::StartsWith("abc", ""));
  EXPECT_TRUE(limonp::StartsWith("abc", "abc"));
  EXPECT_FALSE(limonp::StartsWith("ab", "abc"));
  EXPECT_FALSE(limonp::StartsWith("xabc", "abc"));
}

// max counts bytes. Text that fits is returned unchanged; longer text is cut at the last character
// boundary at or below max, and "..." is added. Trace: "ab" followed by a 3-byte character is 5
// bytes, and cutting at max 3 would split that character, so it is dropped and the result is
// "ab...". A 4-byte character with max 3 keeps nothing before "...".
TEST(ExcerptTest, KeepsShortTextAndCutsLongTextAtACharacter) {
  const struct {
    string text;
    size_t max;
    string expected;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd..."},
      // The 3-byte character would be cut after 1 or 2 of its bytes: leave it out.
      {"ab\xE4\xB8\xAD", 3, "ab..."},
      {string("ab\xE4\xB8\xAD") + "c", 4, "ab..."},
      {string("ab\xE4\xB8\xAD") + "c", 5, "ab\xE4\xB8\xAD..."},
      {"\xF0\x9F\x98\x80x", 3, "..."},
      // Continuation bytes without a start: backs off no more than a character's length.
      {string(10, '\x80'), 6, string(3, '\x80') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limonp::Excerpt(c.text, c.max), c.expected) << c.text;
  }
  // With max left out, the limit is 200 bytes: 1000 x's give 200 x's and "...".
  EXPECT_EQ(limonp::Excerpt(string(1000, 'x')), string(200, 'x') + "...");
}

// Lines of every length around the reader's chunk size and the bound.
TEST(LineReaderTest, SplitsAtLineFeedsWhateverTheLength) {
  // The line "b\r" keeps its carriage return, because only a line feed ends a line. The empty
  // lines must come back as empty strings and not be skipped.
  vector<string> lines = {"", "a", "b\r", ""};
  for (size_t n : {16382u, 16383u, 16384u, 16385u, 40000u}) lines.push_back(string(n, 'x'));
  lines.push_back("last");
  string text;
  for (const string& line : lines) text += line + "\n";
  // The second pass ends with text that has no line feed, and that text must still come back as a
  // final line.
  for (const string& ending : {string(""), string("no line feed")}) {
    std::istringstream in(text + ending);
    limonp::LineReader reader(in, "t");
    vector<string> got;
    string line;
    while (reader.Next(line)) got.push_back(line);
    vector<string> expected = lines;
    if (!ending.empty()) expected.push_back(ending);
    EXPECT_EQ(got, expected);
    // With the ten lines above, LineNumber is 10 and Where gives "t:10", or 11 and "t:11" when the
    // unterminated tail is present.
    EXPECT_EQ(reader.LineNumber(), expected.size());
    EXPECT_EQ(reader.Where(), "t:" + std::to_string(expected.size()));
    // An exhausted reader keeps answering false.
    EXPECT_FALSE(reader.Next(line));
  }
  std::istringstream empty("");
  limonp::LineReader reader(empty, "t");
  string line;
  // Empty input yields no line at all, not a single empty line.
  EXPECT_FALSE(reader.Next(line));
}

// The third constructor argument bounds the line length in bytes. A line of exactly bound bytes is
// accepted, and one byte more makes Next throw FatalError with the check's text, the name:line
// position and the bound.
TEST(LineReaderTest, LineLongerThanTheBoundIsAFailedCheck) {
  for (size_t bound : {8u, 20000u}) {
    std::istringstream in(string(bound, 'a') + "\n" + string(bound + 1, 'b') + "\n");
    limonp::LineReader reader(in, "f", bound);
    string line;
    EXPECT_TRUE(reader.Next(line));
    EXPECT_EQ(line, string(bound, 'a'));
    // A failed check also writes a FATAL line to standard error; capturing keeps it out of the
    // test output.
    testing::internal::CaptureStderr();
    try {
      reader.Next(line);
      ADD_FAILURE() << "read a line of " << bound + 1 << " bytes";
    } catch (const limonp::FatalError& e) {
      EXPECT_EQ(string(e.what()), "exp: [line_fits] false. f:2: a line longer than " +
                                      std::to_string(bound) + " bytes; the file is malformed");
    }
    testing::internal::GetCapturedStderr();
  }
}

// IsIn works on both hashed and ordered containers, and the same helper can be reached through the
// enclosing text namespace as well as through limonp.
TEST(IsInTest, StandardContainers) {
  std::unordered_set<unsigned> runes = {1, 2, 3};
  EXPECT_TRUE(limonp::IsIn(runes, 2u));
  EXPECT_FALSE(limonp::IsIn(runes, 4u));
  std::set<string> words = {"a"};
  EXPECT_TRUE(vorda::typing::text::IsIn(words, string("a")));
  EXPECT_FALSE(vorda::typing::text::IsIn(words, string("b")));
}

typedef limonp::LocalVector<unsigned> UVec;

// Each element goes through push_back, so capacity follows the growth sequence: 40 elements end
// with capacity 64.
UVec Iota(size_t n) {
  UVec v;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<unsigned>(i));
  return v;
}

// A data pointer inside the object's own bytes means the inline buffer is in use; a pointer
// outside means a heap block.
bool IsInline(const UVec& v) {
  // The inline buffer lives inside the object.
  const char* obj = reinterpret_cast<const char*>(&v);
  const char* p = reinterpret_cast<const char*>(v.begin());
  return p >= obj && p < obj + sizeof(UVec);
}

TEST(LocalVectorTest, FreshVector) {
  UVec v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.capacity(), limonp::LOCAL_VECTOR_BUFFER_SIZE);
  EXPECT_EQ(v.capacity(), 16u);
  EXPECT_TRUE(IsInline(v));
  EXPECT_EQ(v.begin(), v.end());
}

// Capacity starts at 16 inline and then doubles: the 17th element moves to a heap block of 32, the
// 33rd to 64 and the 65th to 128. Every value is kept across each move.
TEST(LocalVectorTest, CapacitySequenceUnderPushBack) {
  UVec v;
  for (unsigned i = 0; i < 16; ++i) v.push_back(i);
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v.capacity(), 16u);
  EXPECT_TRUE(IsInline(v));

  v.push_back(16);
  EXPECT_EQ(v.capacity(), 32u);
  EXPECT_FALSE(IsInline(v));
  for (unsigned i = 17; i < 33; ++i) v.push_back(i);
  EXPECT_EQ(v.capacity(), 64u);
  for (unsigned i = 33; i < 65; ++i) v.push_back(i);
  EXPECT_EQ(v.capacity(), 128u);
  ASSERT_EQ(v.size(), 65u);
  for (unsigned i = 0; i < 65; ++i) EXPECT_EQ(v[i], i);
  EXPECT_EQ(static_cast<size_t>(v.end() - v.begin()), 65u);
}

// The vector is full, so this push_back must move to a heap block while its argument still refers
// into the inline buffer; the value 3 must survive that move.
TEST(LocalVectorTest, PushBackOfOwnElementWhileGrowing) {
  UVec v = Iota(16);
  v.push_back(v[3]);
  EXPECT_EQ(v[16], 3u);
}

// A reserve within 16 stays inline. A larger one allocates exactly the requested 100, not a power
// of two. A later, smaller reserve never shrinks the vector, and the contents are kept.
TEST(LocalVectorTest, ReserveJumpsToRequestedCapacity) {
  UVec v;
  v.reserve(10);
  EXPECT_EQ(v.capacity(), 16u);
  EXPECT_TRUE(IsInline(v));
  v.reserve(100);
  EXPECT_EQ(v.capacity(), 100u);
  EXPECT_FALSE(IsInline(v));
  EXPECT_TRUE(v.empty());
  v.push_back(7);
  v.reserve(50);
  EXPECT_EQ(v.capacity(), 100u);
  EXPECT_EQ(v[0], 7u);
}

// clear gives up the heap block and goes back to the 16-slot inline buffer.
TEST(LocalVectorTest, ClearReturnsToInlineStorage) {
  UVec v = Iota(40);
  EXPECT_FALSE(IsInline(v));
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 16u);
  EXPECT_TRUE(IsInline(v));
}

// After a copy, capacity follows the source, not the target's old storage. A 20-element target
// with capacity 32 that is assigned 3 elements goes back inline at 16, and copying a 40-element
// source gives a separate block of 64.
TEST(LocalVectorTest, AssignmentCopies) {
  UVec small = Iota(3);
  UVec big = Iota(40);
  ASSERT_EQ(big.capacity(), 64u);

  UVec a = Iota(20);
  a = small;
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.capacity(), 16u);
  EXPECT_TRUE(IsInline(a));
  EXPECT_EQ(a[2], 2u);

  UVec b;
  b = big;
  EXPECT_EQ(b.size(), 40u);
  EXPECT_EQ(b.capacity(), 64u);
  EXPECT_FALSE(IsInline(b));
  EXPECT_NE(b.begin(), big.begin());
  for (unsigned i = 0; i < 40; ++i) EXPECT_EQ(b[i], i);

  UVec c(big);
  EXPECT_EQ(c.size(), 40u);
  EXPECT_EQ(c.capacity(), 64u);
  EXPECT_NE(c.begin(), big.begin());

  // Assigning a vector to itself through a reference must leave its 40 elements intact.
  const UVec& self = c;
  c = self;
  EXPECT_EQ(c.size(), 40u);
  EXPECT_EQ(c[39], 39u);
}

// Moving a heap-backed vector hands over the same block, and the source is left empty and inline.
// An inline source can only be copied, so the target is inline too.
TEST(LocalVectorTest, MoveTakesHeapBlock) {
  UVec big = Iota(40);
  const unsigned* block = big.begin();
  UVec moved(std::move(big));
  EXPECT_EQ(moved.begin(), block);
  EXPECT_EQ(moved.size(), 40u);
  EXPECT_TRUE(big.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(IsInline(big));

  UVec small = Iota(5);
  UVec m2;
  m2 = std::move(small);
  EXPECT_TRUE(IsInline(m2));
  EXPECT_EQ(m2.size(), 5u);
  EXPECT_EQ(m2[4], 4u);
}

// The range constructor takes the half-open span [2, 5), which gives 2, 3 and 4. The count
// constructor allocates exactly 18, not 32.
TEST(LocalVectorTest, RangeAndCountConstructors) {
  UVec src = Iota(20);
  UVec r(src.begin() + 2, src.begin() + 5);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], 2u);
  EXPECT_EQ(r[2], 4u);
  UVec n(18, 9u);
  EXPECT_EQ(n.size(), 18u);
  EXPECT_EQ(n.capacity(), 18u);
  EXPECT_EQ(n[17], 9u);
}

// Asking for half of the largest size_t fails with std::bad_alloc and leaves the vector as it was:
// empty, inline, with capacity 16.
TEST(LocalVectorTest, FailedAllocationThrows) {
  UVec v;
  EXPECT_THROW(v.reserve(static_cast<size_t>(-1) / 2), std::bad_alloc);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 16u);
}

// The element type holds a pointer, and a copy of 20 elements, large enough to be heap-backed,
// keeps both fields of each pair.
TEST(LocalVectorTest, HoldsPairsOfPointers) {
  limonp::LocalVector<std::pair<size_t, const int*>> v;
  int x = 5;
  for (size_t i = 0; i < 20; ++i) v.push_back(std::make_pair(i, &x));
  limonp::LocalVector<std::pair<size_t, const int*>> w(v);
  EXPECT_EQ(w[19].first, 19u);
  EXPECT_EQ(*w[19].second, 5);
}

// The time, a space, the path relative to the project root, ':', the line,
// a space, the level name, a space, the message and a newline.
TEST(LoggingTest, LineFormat) {
  testing::internal::CaptureStderr();
  // __LINE__ + 1 is the line of the XLOG statement below, which the regex's capture group must
  // match.
  const int line = __LINE__ + 1;
  XLOG(ERROR) << "something " << 37 << " failed";
  const string out = testing::internal::GetCapturedStderr();
  // The time is matched as YYYY-MM-DD HH:MM:SS, and the whole output must be exactly one line.
  const std::regex re(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} tests/cpp/limonp_test\.cc:(\d+) ERROR something 37 failed\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, re)) << out;
  EXPECT_EQ(m[1].str(), std::to_string(line));
}

// The sink is installed as a plain function address with no context, so the target vector is
// reached through this global, which is set only while the sink test runs.
vector<string>* captured_lines = nullptr;
void CaptureLine(const string& line) { captured_lines->push_back(line); }

// An installed sink takes every finished line, newline included, fatal ones
// before the throw; standard error sees nothing until the default is back.
TEST(LoggingTest, InstalledSinkTakesTheLines) {
  vector<string> lines;
  captured_lines = &lines;
  testing::internal::CaptureStderr();
  limonp::SetLogSink(&CaptureLine);
  XLOG(ERROR) << "to the sink";
  bool thrown = false;
  try {
    // The failed check sends its FATAL line to the sink before it throws, which is why two lines
    // are already present inside the catch.
    XCHECK(1 + 1 == 3) << "fatal too";
  } catch (const limonp::FatalError&) {
    thrown = true;
    EXPECT_EQ(lines.size(), 2u);
  }
  // Passing nullptr reinstalls the standard-error writer, as the final GetLogSink check confirms.
  limonp::SetLogSink(nullptr);
  XLOG(ERROR) << "to standard error";
  const string out = testing::internal::GetCapturedStderr();
  captured_lines = nullptr;
  EXPECT_TRUE(thrown);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\S+ \S+ \S+ ERROR to the sink\n$)")))
      << lines[0];
  EXPECT_NE(lines[1].find(" FATAL exp: [1 + 1 == 3] false. fatal too\n"), string::npos) << lines[1];
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(^\S+ \S+ \S+ ERROR to standard error\n$)")))
      << out;
  EXPECT_EQ(limonp::GetLogSink(), &limonp::WriteToStandardError);
}

// The warning level is printed as "WARN". A DEBUG message is written too, so nothing shown here
// filters it out.
TEST(LoggingTest, LevelNames) {
  EXPECT_STREQ(limonp::LOG_LEVEL_ARRAY[limonp::LL_DEBUG], "DEBUG");
  EXPECT_STREQ(limonp::LOG_LEVEL_ARRAY[limonp::LL_INFO], "INFO");
  EXPECT_STREQ(limonp::LOG_LEVEL_ARRAY[limonp::LL_WARNING], "WARN");
  EXPECT_STREQ(limonp::LOG_LEVEL_ARRAY[limonp::LL_ERROR], "ERROR");
  EXPECT_STREQ(limonp::LOG_LEVEL_ARRAY[limonp::LL_FATAL], "FATAL");

  testing::internal::CaptureStderr();
  XLOG(WARNING) << "w";
  XLOG(DEBUG) << "d";
  const string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" WARN w\n"), string::npos) << out;
  EXPECT_NE(out.find(" DEBUG d\n"), string::npos) << out;
}

// The logger writes its line when it is destroyed at the end of the block, using the file and line
// it was given instead of its own position.
TEST(LoggingTest, LoggerObjectWritesOnDestruction) {
  testing::internal::CaptureStderr();
  {
    limonp::Logger logger(limonp::LL_INFO, "some/file.h", 12);
    logger.Stream() << "hello";
  }
  const string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(^\S+ \S+ some/file\.h:12 INFO hello\n$)")))
      << out;
}

// The streamed text is used only when the check fails; in that case the function throws before the
// division is reached.
int CheckedDivide(int a, int b) {
  XCHECK(b != 0) << "divide " << a << " by zero";
  return a / b;
}

TEST(LoggingTest, FailedCheckWritesFatalLineThenThrows) {
  EXPECT_EQ(CheckedDivide(6, 3), 2);

  testing::internal::CaptureStderr();
  string what;
  try {
    CheckedDivide(1, 0);
    ADD_FAILURE() << "no exception";
  } catch (const limonp::FatalError& e) {
    what = e.what();
  }
  const string out = testing::internal::GetCapturedStderr();
  // what() holds the "exp: [expression] false. " prefix and the streamed message. The logged line
  // adds the time, the path, the line and FATAL.
  EXPECT_EQ(what, "exp: [b != 0] false. divide 1 by zero");
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          R"(^\S+ \S+ tests/cpp/limonp_test\.cc:\d+ FATAL exp: \[b != 0\] false\. divide 1 by zero\n$)")))
      << out;
}

// A message may quote a file name or line holding a NUL byte; what() stops
// there, message() keeps all of it, and so does a copy.
TEST(LoggingTest, FatalErrorKeepsAMessageWithNulBytes) {
  // A 3-byte name with a NUL byte in the middle; read as a C string, what() stops after "open a".
  const string name("a\0b", 3);
  testing::internal::CaptureStderr();
  try {
    XCHECK(false) << "open " << name << " failed";
    ADD_FAILURE() << "no exception";
  } catch (const limonp::FatalError& e) {
    // The copy is checked in place of e to show that copying keeps the whole message, NUL
    // included.
    const limonp::FatalError copy = e;
    EXPECT_EQ(copy.message(), "exp: [false] false. open " + name + " failed");
    EXPECT_STREQ(copy.what(), "exp: [false] false. open a");
  }
  const string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" FATAL exp: [false] false. open " + name + " failed\n"), string::npos);
}

TEST(LoggingTest, FatalErrorIsRuntimeError) {
  testing::internal::CaptureStderr();
  // XLOG(FATAL) throws as well, and FatalError can be caught as std::runtime_error.
  EXPECT_THROW(XLOG(FATAL) << "stop", std::runtime_error);
  testing::internal::GetCapturedStderr();
}

// The macros must act as a single statement under an unbraced if. If the else attached to an if
// hidden inside a macro, branch would stay 0 after the first test, or be set to 3 in the second.
TEST(LoggingTest, ChecksBindCorrectlyInsideIfElse) {
  testing::internal::CaptureStderr();
  int branch = 0;
  bool outer = false;
  if (outer)
    XCHECK(false) << "never";
  else
    branch = 2;
  EXPECT_EQ(branch, 2);
  if (!outer)
    XLOG(INFO) << "taken";
  else
    branch = 3;
  EXPECT_EQ(branch, 2);
  const string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" INFO taken\n"), string::npos) << out;
}

}  // namespace
