/*
 * Tests of loading the HMM model file: one line of four start scores, four lines of transition
 * rows, then four emission lines for B, E, M and S. Most tests take the nine GoodLines, replace
 * one, write them with WriteModel and build an HMMModel from the file. They then compare fields
 * with exact equality, or compare the FatalError text and the FATAL and ERROR lines captured from
 * standard error. ExpectSameModel, ExpectOwnMaps and ExpectRowsMatchMaps check three things after
 * loads, reloads and copies: the parsed values, that emitProbVec points at the model's own maps,
 * and that EmitRow agrees with GetEmitProb.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "fixtures.h"
#include "tokenizer/jieba/HMMModel.h"
#include "tokenizer/jieba/limonp/Logging.h"

namespace vorda::typing::text::jieba {
namespace {

using test_support::Fixture;
// The score the fixtures use for impossible steps, and the default that EmitRow must agree with
// for runes absent from a map.
const double kImpossible = -3.14e+100;

// Writes text to a fresh file under the test temporary directory.
std::string WriteModel(const std::string& name, const std::string& text) {
  // The prefix keeps these files apart from other tests' files; a name used again overwrites the
  // earlier file.
  return test_support::WriteTempFile("hmm_model_test_" + name + ".utf8", text);
}

// Exact equality holds because the same text parsed the same way gives identical doubles;
// emitProbVec is left to ExpectOwnMaps.
void ExpectSameModel(const HMMModel& a, const HMMModel& b) {
  for (size_t i = 0; i < HMMModel::STATUS_SUM; i++) {
    EXPECT_EQ(a.startProb[i], b.startProb[i]) << "start " << i;
    for (size_t j = 0; j < HMMModel::STATUS_SUM; j++) {
      EXPECT_EQ(a.transProb[i][j], b.transProb[i][j]) << "trans " << i << " " << j;
    }
  }
  EXPECT_EQ(a.emitProbB, b.emitProbB);
  EXPECT_EQ(a.emitProbE, b.emitProbE);
  EXPECT_EQ(a.emitProbM, b.emitProbM);
  EXPECT_EQ(a.emitProbS, b.emitProbS);
}

// ASSERT stops the check before the indexing below when the size is wrong; a copy pointing at
// another model's maps would fail here, and after that model is destroyed those pointers would
// dangle.
void ExpectOwnMaps(const HMMModel& model) {
  ASSERT_EQ(model.emitProbVec.size(), 4u);
  EXPECT_EQ(model.emitProbVec[HMMModel::B], &model.emitProbB);
  EXPECT_EQ(model.emitProbVec[HMMModel::E], &model.emitProbE);
  EXPECT_EQ(model.emitProbVec[HMMModel::M], &model.emitProbM);
  EXPECT_EQ(model.emitProbVec[HMMModel::S], &model.emitProbS);
}

// The decoder's rows give what GetEmitProb gives with the impossible score
// as default, for every rune of the maps and for runes of none.
void ExpectRowsMatchMaps(const HMMModel& model) {
  // Edge runes: zero, ASCII, the first CJK rune, the last BMP rune, the first supplementary rune,
  // 0x1F600 and the largest code point; in the bare fixture none of them is a key.
  std::vector<Rune> runes = {0, 'a', 0x4E00, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  // Every key of every map is checked too, in all four states, so a rune present in one state only
  // must still give the default in the other three.
  for (const EmitProbMap* map : model.emitProbVec) {
    for (const auto& entry : *map) runes.push_back(entry.first);
  }
  for (const Rune r : runes) {
    // The row holds STATUS_SUM scores indexed by state, so row[s] is compared with the map
    // emitProbVec[s].
    const double* row = model.EmitRow(r);
    for (size_t s = 0; s < HMMModel::STATUS_SUM; ++s) {
      EXPECT_EQ(row[s], model.GetEmitProb(model.emitProbVec[s], r, kImpossible))
          << "rune " << r << " state " << s;
    }
  }
}

// The nine lines of a model; tests replace one of them.
std::vector<std::string> GoodLines() {
  // Index 0 holds start scores, indices 1 to 4 hold transition rows 0 to 3, and indices 5 to 8
  // hold the B, E, M and S emissions, as the error tests' line numbers show. Every number differs,
  // so a field read into the wrong place shows up.
  return {"-1 -2 -3 -4",     "-5 -6 -7 -8",     "-9 -10 -11 -12",
          "-13 -14 -15 -16", "-17 -18 -19 -20", "中:-1",
          "国:-2",           "华:-3",           "人:-4"};
}

// Each line, the last included, ends with a line feed.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// These values index startProb, transProb and emitProbVec, so their order fixes which file line
// feeds which state.
TEST(HMMModelTest, StateValues) {
  EXPECT_EQ(HMMModel::B, 0);
  EXPECT_EQ(HMMModel::E, 1);
  EXPECT_EQ(HMMModel::M, 2);
  EXPECT_EQ(HMMModel::S, 3);
  EXPECT_EQ(HMMModel::STATUS_SUM, 4);
}

TEST(HMMModelTest, LoadsTheNineLines) {
  HMMModel model(Fixture("hmm_model_bare.utf8"));
  // The expected values of the bare fixture; a transition between states that cannot follow each
  // other holds kImpossible.
  const double start[4] = {-0.5, kImpossible, kImpossible, -1.0};
  const double trans[4][4] = {{kImpossible, -0.25, -1.5, kImpossible},
                              {-1.0, kImpossible, kImpossible, -0.5},
                              {kImpossible, -0.25, -1.5, kImpossible},
                              {-1.0, kImpossible, kImpossible, -0.5}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(model.startProb[i], start[i]);
    for (size_t j = 0; j < 4; j++) {
      EXPECT_EQ(model.transProb[i][j], trans[i][j]) << i << " " << j;
    }
  }
  EXPECT_EQ(model.emitProbB, (EmitProbMap{{0x4E2D, -1.0}, {0x5317, -1.5}}));  // 中 北
  EXPECT_EQ(model.emitProbE, (EmitProbMap{{0x56FD, -1.0}, {0x4EAC, -1.5}}));  // 国 京
  EXPECT_EQ(model.emitProbM, (EmitProbMap{{0x534E, -2.0}}));                  // 华
  EXPECT_EQ(model.emitProbS,
            (EmitProbMap{{0x4EBA, -1.0}, {0x7684, -0.5}, {0x4E2D, -5.0}}));  // 人 的 中
  ExpectOwnMaps(model);
}

TEST(HMMModelTest, CommentsBlankLinesAndCrlfChangeNothing) {
  // The decorated file also has a tenth line, which is never read.
  HMMModel decorated(Fixture("hmm_model.utf8"));
  HMMModel bare(Fixture("hmm_model_bare.utf8"));
  ExpectSameModel(decorated, bare);
}

TEST(HMMModelTest, GetEmitProbFallsBackToTheDefault) {
  HMMModel model(Fixture("hmm_model_bare.utf8"));
  EXPECT_EQ(model.GetEmitProb(model.emitProbVec[HMMModel::S], 0x4EBA, kImpossible), -1.0);
  EXPECT_EQ(model.GetEmitProb(model.emitProbVec[HMMModel::S], 0x5317, kImpossible), kImpossible);
  EXPECT_EQ(model.GetEmitProb(model.emitProbVec[HMMModel::B], 0x5317, 7.0), -1.5);
  EXPECT_EQ(model.GetEmitProb(model.emitProbVec[HMMModel::M], 'a', 7.0), 7.0);
}

// Line index 3 is transition row 2, so "-13 -14.5xyz 1e1 -16" gives transProb[2][1] = -14.5 and
// transProb[2][2] = 10.
TEST(HMMModelTest, LenientNumbersAndEmissionLines) {
  std::vector<std::string> lines = GoodLines();
  lines[2] = "-9 -10 -3.14e+100 -12";  // the usual "impossible"
  lines[3] = "-13 -14.5xyz 1e1 -16";   // longest numeric prefix
  lines[5] = "中:-1,北:-2,";           // trailing comma: no extra entry
  lines[6] = "国:-2,国:-7";            // the later value wins
  lines[7] = "华: -2.5\r";             // whitespace before, CR after the number
  HMMModel model(WriteModel("lenient", Join(lines)));
  EXPECT_EQ(model.transProb[1][2], -3.14e+100);
  EXPECT_EQ(model.transProb[2][1], -14.5);
  EXPECT_EQ(model.transProb[2][2], 10.0);
  EXPECT_EQ(model.emitProbB, (EmitProbMap{{0x4E2D, -1.0}, {0x5317, -2.0}}));
  EXPECT_EQ(model.emitProbE, (EmitProbMap{{0x56FD, -7.0}}));
  EXPECT_EQ(model.emitProbM, (EmitProbMap{{0x534E, -2.5}}));
}

// A model text that must fail to load, with the exact messages it must produce.
struct BadModel {
  const char* name;
  std::string text;
  std::string fatal;  // what() of the error, the message of the FATAL line
  std::string error;  // message of the ERROR line before it, or empty
};

// The place that an emission line's failed check appends to its message.
std::string At(size_t line) {
  return testing::TempDir() + "hmm_model_test_bad.utf8:" + std::to_string(line);
}

// The message of a number field that is not a finite number.
std::string NotFinite(size_t line, size_t field, const std::string& text) {
  return "exp: [ReadLogProbability(tmp[j], row[j])] false. " + At(line) + ": field " +
         std::to_string(field) + " is not a finite number, line:" + text;
}

std::vector<BadModel> BadModels() {
  std::vector<BadModel> cases;
  // Builds the GoodLines text with a single line replaced.
  auto with = [](size_t index, const std::string& line) {
    std::vector<std::string> lines = GoodLines();
    lines[index] = line;
    return Join(lines);
  };
  // Field-count failures carry no file and line suffix.
  const std::string kFields = "exp: [tmp.size() == STATUS_SUM] false. ";
  // Raised when fewer than nine significant lines can be read.
  const std::string kLine = "exp: [GetLine(ifile, line)] false. ";
  cases.push_back({"three start numbers", with(0, "-1 -2 -3"), kFields, ""});
  cases.push_back({"two spaces in a row", with(0, "-1  -2 -3 -4"), kFields, ""});
  cases.push_back({"five transitions", with(4, "-1 -2 -3 -4 -5"), kFields, ""});
  cases.push_back({"tab is no separator", with(1, "-1\t-2 -3 -4"), kFields, ""});
  // The key before the colon must decode to exactly one rune, so "中国" fails to transcode.
  cases.push_back({"two characters before the colon", with(5, "中国:-1"),
                   "exp: [LoadEmitProb(line, emitProbB)] false. " + At(6), "TransCode failed."});
  cases.push_back({"empty entry between two commas", with(6, "国:-1,,京:-2"),
                   "exp: [LoadEmitProb(line, emitProbE)] false. " + At(7), "emitProb illegal."});
  cases.push_back({"entry without a colon", with(7, "华-1"),
                   "exp: [LoadEmitProb(line, emitProbM)] false. " + At(8), "emitProb illegal."});
  cases.push_back({"entry with two colons", with(7, "华:-1:2"),
                   "exp: [LoadEmitProb(line, emitProbM)] false. " + At(8), "emitProb illegal."});
  cases.push_back({"no character before the colon", with(8, ":-1"),
                   "exp: [LoadEmitProb(line, emitProbS)] false. " + At(9), "TransCode failed."});
  cases.push_back({"undecodable character", with(8, "\xFF:-1"),
                   "exp: [LoadEmitProb(line, emitProbS)] false. " + At(9), "TransCode failed."});
  // Numbers that are no numbers, or not finite, used to load silently (a
  // field without a number as 0.0).
  cases.push_back(
      {"start field without a number", with(0, "-1 x -3 -4"), NotFinite(1, 2, "-1 x -3 -4"), ""});
  cases.push_back(
      {"transition nan", with(2, "-9 -10 nan -12"), NotFinite(3, 3, "-9 -10 nan -12"), ""});
  cases.push_back(
      {"transition inf", with(4, "-17 -18 -19 inf"), NotFinite(5, 4, "-17 -18 -19 inf"), ""});
  cases.push_back(
      {"transition -inf", with(1, "-INF -6 -7 -8"), NotFinite(2, 1, "-INF -6 -7 -8"), ""});
  cases.push_back({"transition overflowing", with(3, "-13 -1e400 -15 -16"),
                   NotFinite(4, 2, "-13 -1e400 -15 -16"), ""});
  cases.push_back({"emission without a number", with(7, "华:abc"),
                   "exp: [LoadEmitProb(line, emitProbM)] false. " + At(8),
                   "emitProb value illegal: 华:abc"});
  cases.push_back({"emission nan", with(5, "中:-1,北:nan"),
                   "exp: [LoadEmitProb(line, emitProbB)] false. " + At(6),
                   "emitProb value illegal: 北:nan"});
  cases.push_back({"emission sign without digits", with(8, "人:-,中:-1"),
                   "exp: [LoadEmitProb(line, emitProbS)] false. " + At(9),
                   "emitProb value illegal: 人:-"});
  std::vector<std::string> eight = GoodLines();
  eight.pop_back();
  eight.push_back("# the emissions of S are missing");
  eight.push_back("   ");
  // The comment and the blank line are not significant, so the file has only eight and the ninth
  // read fails.
  cases.push_back({"eight significant lines", Join(eight), kLine, ""});
  cases.push_back({"empty file", "", kLine, ""});
  cases.push_back({"only comments", "# a\n\n  # b\n", kLine, ""});
  return cases;
}

// Each case overwrites the same file, so At() names the right path for each.
TEST(HMMModelTest, MalformedFilesThrowTheFatalMessage) {
  for (const BadModel& c : BadModels()) {
    const std::string path = WriteModel("bad", c.text);
    testing::internal::CaptureStderr();
    std::string what;
    try {
      HMMModel model(path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const limonp::FatalError& e) {
      what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(what, c.fatal) << c.name;
    // The FATAL line must hold the same message as what(), followed by a line feed.
    const size_t fatal_at = err.find(" FATAL " + c.fatal + "\n");
    EXPECT_NE(fatal_at, std::string::npos) << c.name << ": " << err;
    // Cases without an expected ERROR must log no ERROR line at all.
    if (c.error.empty()) {
      EXPECT_EQ(err.find(" ERROR "), std::string::npos) << c.name << ": " << err;
    } else {
      // The ERROR line comes first, then the FATAL line of its emission line.
      EXPECT_LT(err.find(" ERROR " + c.error + "\n"), fatal_at) << c.name << ": " << err;
    }
  }
}

TEST(HMMModelTest, MissingFileThrowsTheOpenMessage) {
  const std::string path = testing::TempDir() + "hmm_model_test_no_such_file.utf8";
  testing::internal::CaptureStderr();
  try {
    HMMModel model(path);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "exp: [ifile.is_open()] false. open " + path + " failed");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The log line names the header whose check failed.
  EXPECT_NE(err.find("csrc/tokenizer/jieba/HMMModel.h:"), std::string::npos) << err;
  EXPECT_NE(err.find(" FATAL exp: [ifile.is_open()] false. open " + path + " failed\n"),
            std::string::npos)
      << err;
}

// A directory opens as a stream but cannot be read: that is reported as such,
// not as a file without lines.
TEST(HMMModelTest, UnreadablePathThrowsTheReadMessage) {
  // Fixture("") yields the fixtures folder with a trailing slash, and the message must contain
  // exactly that path.
  const std::string directory = Fixture("");
  const std::string message = "exp: [!ifile.bad()] false. read " + directory + " failed";
  testing::internal::CaptureStderr();
  try {
    HMMModel model(directory);
    ADD_FAILURE() << "loaded";
  } catch (const limonp::FatalError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" FATAL " + message + "\n"), std::string::npos) << err;
}

TEST(HMMModelTest, FailedReloadLeavesTheModelAsItWas) {
  HMMModel model(Fixture("hmm_model_bare.utf8"));
  // The copy taken before the failed reload is what the model must still equal afterwards.
  const HMMModel before(model);
  std::vector<std::string> lines = GoodLines();
  // "x" has no colon, so the failure comes only at the ninth line, after the start, transition and
  // three emission lines were parsed.
  lines[8] = "人:-4,x";  // fails on the last line, after all others were read
  const std::string path = WriteModel("late_failure", Join(lines));
  testing::internal::CaptureStderr();
  EXPECT_THROW(model.LoadModel(path), limonp::FatalError);
  testing::internal::GetCapturedStderr();
  ExpectSameModel(model, before);
  ExpectOwnMaps(model);
}

TEST(HMMModelTest, ReloadReplacesTheEmissions) {
  HMMModel model(Fixture("hmm_model_bare.utf8"));
  // The model already held B emissions for 中 and 北; only 中 remains, so a reload replaces the maps
  // instead of merging into them.
  model.LoadModel(WriteModel("good", Join(GoodLines())));
  EXPECT_EQ(model.startProb[3], -4.0);
  EXPECT_EQ(model.transProb[3][3], -20.0);
  EXPECT_EQ(model.emitProbB, (EmitProbMap{{0x4E2D, -1.0}}));  // 北 is gone
  ExpectOwnMaps(model);
  ExpectRowsMatchMaps(model);
}

// Runes beyond U+FFFF and many distinct runes in every state, some of them
// in one state only.
TEST(HMMModelTest, EmissionRowsCoverEveryRune) {
  std::vector<std::string> lines = GoodLines();
  for (size_t state = 0; state < 4; ++state) {
    std::string line;
    // Each state starts 50 runes further and steps by 3 up to 0x4E00 + 2000, so the sets overlap
    // only in part; state S starts at offset 150 and gets ceil(1850 / 3) = 617 runes, which the
    // size check below relies on.
    for (Rune r = 0x4E00 + static_cast<Rune>(state) * 50; r < 0x4E00 + 2000; r += 3) {
      std::string ch;
      AppendRune(r, ch);
      // The score -(r % 97) - state differs between states for the same rune, and std::to_string
      // writes it with six decimals.
      line += ch + ":" + std::to_string(-static_cast<double>(r % 97) - state) + ",";
    }
    // The last entry is rune 0x1F600 with score -(state + 1), so state M (2) gives -3.0, as
    // checked below.
    line += "\xF0\x9F\x98\x80:-" + std::to_string(state + 1);
    lines[5 + state] = line;
  }
  HMMModel model(WriteModel("many", Join(lines)));
  ASSERT_GT(model.emitProbS.size(), 600u);
  EXPECT_EQ(model.EmitRow(0x1F600)[HMMModel::M], -3.0);
  ExpectRowsMatchMaps(model);
}

TEST(HMMModelTest, CopiesUseTheirOwnMaps) {
  // Held by pointer so the original can be destroyed while the copies are still checked.
  std::unique_ptr<HMMModel> original(new HMMModel(Fixture("hmm_model_bare.utf8")));
  HMMModel copy(*original);
  HMMModel assigned(WriteModel("good", Join(GoodLines())));
  // The target first held different values, so assignment must replace every field and take its
  // own maps.
  assigned = *original;
  ExpectSameModel(copy, *original);
  ExpectSameModel(assigned, *original);
  original.reset();
  ExpectOwnMaps(copy);
  ExpectOwnMaps(assigned);
  EXPECT_EQ(copy.GetEmitProb(copy.emitProbVec[HMMModel::B], 0x5317, 0.0), -1.5);
  ExpectRowsMatchMaps(copy);
  ExpectRowsMatchMaps(assigned);
}

TEST(HMMModelTest, LoadEmitProbLines) {
  struct Case {
    std::string line;
    bool ok;
    // The map after one call on an empty map; failing lines keep the entries read before the bad
    // one.
    EmitProbMap map;  // after the call, on an empty map
  };
  const std::vector<Case> cases = {
      {"", false, {}},
      {"a:1", true, {{'a', 1.0}}},
      {"a:1,b:-2.5", true, {{'a', 1.0}, {'b', -2.5}}},
      {"a:1,b:2,", true, {{'a', 1.0}, {'b', 2.0}}},
      {"a:1,a:3", true, {{'a', 3.0}}},
      // Entries before the bad one stay.
      {"a:1,,b:2", false, {{'a', 1.0}}},
      {"a:1,bc:2", false, {{'a', 1.0}}},
      {",a:1", false, {}},
      {"a:1,b:x", false, {{'a', 1.0}}},
      {"a:1,b:inf", false, {{'a', 1.0}}},
      {"\xF0\x9F\x98\x80:0.5", true, {{0x1F600, 0.5}}},
  };
  for (const Case& c : cases) {
    EmitProbMap map;
    testing::internal::CaptureStderr();
    EXPECT_EQ(HMMModel::LoadEmitProb(c.line, map), c.ok) << c.line;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(map, c.map) << c.line;
  }
}

// A line past the bound stops the load at once, naming the place: an endless
// stream without line feeds (a path naming /dev/zero) ends there too.
TEST(HMMModelTest, OverlongLineFailsTheLoad) {
  std::vector<std::string> lines = GoodLines();
  // The sixth line exceeds the bound by the length of its "中:-1," prefix.
  lines[5] = "中:-1," + std::string(limonp::MAX_LINE_LENGTH, ' ');
  const std::string path = WriteModel("overlong", Join(lines));
  for (const std::string& source : {path, std::string("/dev/zero")}) {
    testing::internal::CaptureStderr();
    try {
      HMMModel model(source);
      ADD_FAILURE() << source << ": loaded";
    } catch (const limonp::FatalError& e) {
      EXPECT_EQ(std::string(e.what()),
                "exp: [line_fits] false. " + source + (source == path ? ":6" : ":1") +
                    ": a line longer than 1048576 bytes; the file is malformed");
    }
    testing::internal::GetCapturedStderr();
  }
}

// "-0.5" must read as -0.5 under a comma-decimal locale too, not as -0.
TEST(HMMModelTest, NumbersIgnoreTheProcessLocale) {
  // Loaded under the starting locale before the switch, as the reference; CommaDecimalLocale
  // restores that locale when the test ends.
  const HMMModel in_c(Fixture("hmm_model_bare.utf8"));
  vivividodor_test::CommaDecimalLocale comma;
  SKIP_WITHOUT_COMMA_LOCALE(comma);
  const HMMModel in_comma(Fixture("hmm_model_bare.utf8"));
  EXPECT_EQ(in_comma.startProb[0], -0.5);
  ExpectSameModel(in_comma, in_c);
}

TEST(HMMModelTest, GetLineSkipsBlankAndCommentLines) {
  // Traced: "\n" and " \r" are blank, "  # c" and "#" are comments, "\t x y \r" trims to "x y",
  // and "last" is returned without a final line feed.
  const std::string path = WriteModel("lines", "\n  # c\n\t x y \r\n#\n \r\n　z　\nlast");
  std::ifstream in(path.c_str());
  std::string line;
  std::vector<std::string> got;
  while (HMMModel::GetLine(in, line)) {
    got.push_back(line);
  }
  // U+3000 is not ASCII whitespace and stays.
  EXPECT_EQ(got, (std::vector<std::string>{"x y", "　z　", "last"}));
}

}  // namespace
}  // namespace vorda::typing::text::jieba
