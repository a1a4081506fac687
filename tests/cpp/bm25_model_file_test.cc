/*
 * Tests the BM25 model's persistence. dump writes the parameters, document count, average length
 * and token table as fixed-format JSON text, and load reads such text back from a string. The
 * fixture gives each test its own temporary directory. TextOf dumps a model there and reads the
 * file back, so the whole model state can be compared as one string. The tests cover exact text,
 * round trips, token-table merging on load, and refusals that leave the model unchanged. They also
 * cover counter overflow rollback and how dump handles files: replacement, symbolic links,
 * permissions, long names, and open and write failures.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/bm25/bm25.h"

namespace vorda::typing::text {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Dump of the documents a,a,b and b,c: count 2 and average (3 + 2) / 2 = 2.5. The table counts
// occurrences, not documents, so "a" has 2. Members and keys are in ascending order, and floats
// have six decimals.
const char kTrainedText[] = R"({
  "_b" : 0.750000,
  "_doc_count" : 2,
  "_doc_length_average" : 2.500000,
  "_doc_token_frequency" : {
    "a" : 2,
    "b" : 2,
    "c" : 1
  },
  "_k1" : 1.200000
})";

// An untrained model has count 0, average 0 and an empty table, which the writer prints as a blank
// line between the braces.
const char kUntrainedText[] = R"({
  "_b" : 0.750000,
  "_doc_count" : 0,
  "_doc_length_average" : 0.000000,
  "_doc_token_frequency" : {

  },
  "_k1" : 1.200000
})";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests out of each other's
    // files. TearDown removes the directory with everything in it.
    dir_ = fs::temp_directory_path() /
           ("bm25_model_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The model's whole state as its dumped text.
  std::string TextOf(const BM25& model) {
    // Every call writes the same model.json, so it replaces the previous dump. Tests that count
    // files must allow for this name.
    const fs::path path = dir_ / "model.json";
    model.dump(path.string());
    return ReadFile(path);
  }

  std::vector<std::string> FilesInDir() {
    std::vector<std::string> names;
    // Entries come in directory order, unsorted. Callers compare only against empty or one-element
    // lists, so the order does not matter.
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

// Only std::runtime_error is caught here. Any other exception escapes and fails the test, and a
// load that returns normally fails through FAIL().
void ExpectLoadFails(BM25& model, const std::string& text, const std::string& message) {
  try {
    model.load(text);
    FAIL() << "expected \"" << message << "\" for " << text;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), message) << text;
  }
}

TEST_F(ModelFileTest, DumpWritesTheExactModelTexts) {
  BM25 model(0.75, 1.2);
  EXPECT_EQ(TextOf(model), kUntrainedText);
  model.train(Strings{"a", "a", "b"});
  model.train(Strings{"b", "c"});
  EXPECT_EQ(TextOf(model), kTrainedText);
}

TEST_F(ModelFileTest, LoadRestoresWhatDumpWrote) {
  // The constructor's 0.1 and 9.0 differ from the text's values. An identical dump therefore shows
  // that load replaces b and k1.
  BM25 loaded(0.1, 9.0);
  loaded.load(kTrainedText);
  EXPECT_EQ(TextOf(loaded), kTrainedText);

  BM25 untrained(0.5, 0.5);
  untrained.load(kUntrainedText);
  EXPECT_EQ(TextOf(untrained), kUntrainedText);
  // Loading a zero document count does not count as training, so encoding is still refused.
  EXPECT_THROW(untrained.encode_query(Strings{"a"}), std::runtime_error);
}

TEST_F(ModelFileTest, TokensWithQuotesAndControlBytesRoundTrip) {
  // Quotes, backslashes and control bytes must be escaped by dump and unescaped by load. Otherwise
  // the restored encodings and the re-dumped text would differ.
  const Strings tokens = {"say \"hi\"", "back\\slash", "tab\there", "line\nfeed",
                          "cr\rff\f",   "bs\b",        "\\",        "plain"};
  BM25 model(0.75, 1.2);
  model.train(tokens);
  BM25 restored(0.75, 1.2);
  restored.load(TextOf(model));
  EXPECT_EQ(restored.encode_document(tokens), model.encode_document(tokens));
  EXPECT_EQ(restored.encode_query(tokens), model.encode_query(tokens));
  EXPECT_EQ(TextOf(restored), TextOf(model));
}

TEST_F(ModelFileTest, LoadMergesTheTokenTable) {
  BM25 model(0.75, 1.2);
  for (int i = 0; i < 5; ++i) model.train(Strings{"x"});
  // The scalars are replaced by the text's values, but the table is merged: x=5 from training
  // stays and y=1 is added. The unknown member "extra" is ignored.
  model.load(R"({"_b": 0.5, "_doc_count": 3, "_doc_length_average": 1.0,
                 "_doc_token_frequency": {"y": 1}, "_k1": 2.0, "extra": [1, 2]})");
  EXPECT_EQ(TextOf(model), R"({
  "_b" : 0.500000,
  "_doc_count" : 3,
  "_doc_length_average" : 1.000000,
  "_doc_token_frequency" : {
    "x" : 5,
    "y" : 1
  },
  "_k1" : 2.000000
})");
  // Without a table the model keeps its own.
  model.load(R"({"_b": 0.5, "_doc_count": 3, "_doc_length_average": 1.0, "_k1": 2.0})");
  EXPECT_NE(TextOf(model).find("\"x\" : 5"), std::string::npos);
}

TEST_F(ModelFileTest, RefusedTextsChangeNothing) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each text fails under the message of the member it gets wrong, even when the other members are
  // valid. 4294967297 is 2^32 + 1, while 2147483648 and -2147483649 lie just outside the 32-bit
  // int range. Integer spellings are refused for the floating members, and 1.0 is refused for the
  // count.
  const Case cases[] = {
      {"", "json data should not be empty"},
      {"{}", "load doc_count failed"},
      {"[1, 2]", "load doc_count failed"},
      {"not json", "load doc_count failed"},
      {R"({"_doc_token_frequency": {"a": 1, "b": 3.0}, "_doc_count": 1,
           "_doc_length_average": 1.0, "_b": 0.1, "_k1": 0.1})",
       "load doc_token_frequency failed"},
      {R"({"_doc_token_frequency": {"a": 4294967297}, "_doc_count": 1,
           "_doc_length_average": 1.0, "_b": 0.1, "_k1": 0.1})",
       "load doc_token_frequency failed"},
      {R"({"_doc_count": 2147483648, "_doc_length_average": 1.0, "_b": 0.1, "_k1": 0.1})",
       "load doc_count failed"},
      {R"({"_doc_count": -2147483649, "_doc_length_average": 1.0, "_b": 0.1, "_k1": 0.1})",
       "load doc_count failed"},
      {R"({"_doc_count": 1.0, "_doc_length_average": 1.0, "_b": 0.1, "_k1": 0.1})",
       "load doc_count failed"},
      {R"({"_doc_count": 1, "_doc_length_average": 1, "_b": 0.1, "_k1": 0.1})",
       "load doc_length_average failed"},
      {R"({"_doc_count": 2, "_doc_length_average": 1e19, "_b": 0.1, "_k1": 0.1})",
       "load doc_length_average failed"},
      {R"({"_doc_count": 1, "_doc_length_average": 1.0, "_k1": 0.1})", "load b failed"},
      {R"({"_doc_count": 1, "_doc_length_average": 1.0, "_b": 0.1, "_k1": 2})", "load k1 failed"},
      // Cut between two tokens of the table: the table holds only "a".
      {"{\n  \"_b\" : 0.750000,\n  \"_doc_count\" : 2,\n  \"_doc_length_average\" : 2.500000,\n"
       "  \"_doc_token_frequency\" : {\n    \"a\" : 2,\n",
       "load k1 failed"},
  };
  BM25 model(0.75, 1.2);
  model.train(Strings{"a", "a", "b"});
  model.train(Strings{"b", "c"});
  const std::string before = TextOf(model);
  // After every refusal the dump matches the earlier one, so a failing load leaves no partial
  // change.
  for (const Case& c : cases) {
    ExpectLoadFails(model, c.text, c.message);
    EXPECT_EQ(TextOf(model), before) << c.text;
  }
  // These inputs throw other exception types, which ExpectLoadFails would let escape, so they are
  // checked directly. 99999999999999999999 is beyond the 64-bit integer range.
  EXPECT_THROW(model.load(R"({"_doc_count": 99999999999999999999})"), std::out_of_range);
  EXPECT_THROW(model.load(R"({"_doc_count": -})"), std::invalid_argument);
  EXPECT_EQ(TextOf(model), before);
}

// Each floating member that is not finite is refused under its own name,
// whether the reader overflowed to it or the text spells it as "%f" does.
TEST_F(ModelFileTest, LoadRefusesMembersThatAreNotFinite) {
  // Each good value has a decimal point, so only the member under test can be refused.
  const std::string good_b = R"("_b": 0.5)", good_k1 = R"("_k1": 1.5)",
                    good_average = R"("_doc_length_average": 2.0)";
  struct Case {
    std::string average, b, k1;
    const char* message;
  };
  const Case cases[] = {
      {R"("_doc_length_average": 1e400)", good_b, good_k1, "load doc_length_average failed"},
      {R"("_doc_length_average": -inf)", good_b, good_k1, "load doc_length_average failed"},
      {good_average, R"("_b": 1e400)", good_k1, "load b failed"},
      {good_average, R"("_b": 1.0e400)", good_k1, "load b failed"},
      {good_average, R"("_b": nan)", good_k1, "load b failed"},
      {good_average, R"("_b": -nan)", good_k1, "load b failed"},
      {good_average, R"("_b": 0e400)", good_k1, "load b failed"},
      {good_average, good_b, R"("_k1": 1e400)", "load k1 failed"},
      {good_average, good_b, R"("_k1": -1e400)", "load k1 failed"},
      {good_average, good_b, R"("_k1": inf)", "load k1 failed"},
  };
  BM25 model(0.75, 1.2);
  model.train(Strings{"a", "a", "b"});
  const std::string before = TextOf(model);
  for (const Case& c : cases) {
    // Members in the writer's order, so a parse that stopped early would
    // name an earlier member.
    const std::string text = "{" + c.b + R"(, "_doc_count": 2, )" + c.average +
                             R"(, "_doc_token_frequency": {"a": 1}, )" + c.k1 + "}";
    ExpectLoadFails(model, text, c.message);
    EXPECT_EQ(TextOf(model), before) << text;
  }
}

TEST_F(ModelFileTest, DumpRefusesValuesItCouldNotReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double b, k1;
    const char* message;
  };
  const Case cases[] = {
      {nan, 1.2, "Failed to dump: b is not a finite number"},
      {-inf, 1.2, "Failed to dump: b is not a finite number"},
      {0.75, inf, "Failed to dump: k1 is not a finite number"},
      {0.75, -nan, "Failed to dump: k1 is not a finite number"},
  };
  const fs::path existing = dir_ / "existing.json";
  const fs::path fresh = dir_ / "fresh.json";
  // The existing file holds kTrainedText before any dump is tried. After each refused dump it must
  // be unchanged, with fresh.json never created and no other file left behind.
  std::ofstream(existing) << kTrainedText;
  for (const Case& c : cases) {
    BM25 model(c.b, c.k1);
    model.train(Strings{"a"});
    // Each refused model is dumped both over an existing file and to a new name.
    for (const fs::path& path : {existing, fresh}) {
      try {
        model.dump(path.string());
        ADD_FAILURE() << "dumped b " << c.b << " k1 " << c.k1;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
    EXPECT_EQ(ReadFile(existing), kTrainedText);
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{"existing.json"});
  }
}

TEST_F(ModelFileTest, TrainingAfterLoadExtendsTheLoadedCorpus) {
  BM25 model(0.75, 1.2);
  model.load(kTrainedText);
  model.train(Strings{"a", "b", "d"});
  // Three documents of 5 + 3 tokens in all: average 8 / 3.
  EXPECT_NE(TextOf(model).find("\"_doc_length_average\" : 2.666667"), std::string::npos);
}

TEST_F(ModelFileTest, CountersNeverWrap) {
  BM25 full_count(0.75, 1.2);
  // 2147483647 is the largest 32-bit int, so one more document would wrap the count. train must
  // throw and leave the state as it was.
  full_count.load(R"({"_doc_count": 2147483647, "_doc_length_average": 1.0,
                      "_b": 0.75, "_k1": 1.2})");
  const std::string count_before = TextOf(full_count);
  EXPECT_THROW(full_count.train(Strings{"a"}), std::runtime_error);
  EXPECT_EQ(TextOf(full_count), count_before);

  // The fourth token would overflow "full": the three before it are undone,
  // including the key that the document brought in.
  BM25 full_token(0.75, 1.2);
  // "old" is present with a count of 0. Training must still restore it to 0 rather than keep its
  // increment.
  full_token.load(R"({"_doc_count": 3, "_doc_length_average": 1.0, "_b": 0.75, "_k1": 1.2,
                      "_doc_token_frequency": {"full": 2147483646, "old": 0}})");
  const std::string token_before = TextOf(full_token);
  EXPECT_THROW(full_token.train(Strings{"new", "old", "full", "full"}), std::runtime_error);
  EXPECT_EQ(TextOf(full_token), token_before);

  BM25 full_total(0.75, 1.2);
  // 9223372036854774784 is 2^63 - 1024. With one document the token total is that number, and 2000
  // more tokens would carry it past 9223372036854775807.
  full_total.load(R"({"_doc_count": 1, "_doc_length_average": 9223372036854774784.0,
                      "_b": 0.75, "_k1": 1.2})");
  const std::string total_before = TextOf(full_total);
  EXPECT_THROW(full_total.train(Strings(2000, "a")), std::runtime_error);
  EXPECT_EQ(TextOf(full_total), total_before);
}

TEST_F(ModelFileTest, DumpReplacesAnExistingFile) {
  const fs::path path = dir_ / "model.json";
  // 10000 bytes is far longer than the model text. Exact equality shows that no old bytes remain
  // at the end, and the listing shows that no extra file is left.
  std::ofstream(path) << std::string(10000, 'x');
  BM25 model(0.75, 1.2);
  model.dump(path.string());
  EXPECT_EQ(ReadFile(path), kUntrainedText);
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"model.json"});
}

// A link stays a link: the file it points to gets the model, however many
// links lead there and whether or not that file exists yet.
TEST_F(ModelFileTest, DumpWritesThroughSymbolicLinks) {
  fs::create_directories(dir_ / "models");
  const fs::path target = dir_ / "models" / "model.json";
  std::ofstream(target) << "old";
  // The relative link resolves from the link's own directory. "chain" reaches the target through
  // two links, and "dangling" names a file that does not exist yet.
  fs::create_symlink("models/model.json", dir_ / "relative");
  fs::create_symlink(dir_ / "relative", dir_ / "chain");
  fs::create_symlink("models/new.json", dir_ / "dangling");
  BM25 model(0.75, 1.2);
  model.train(Strings{"a", "a", "b"});
  model.train(Strings{"b", "c"});
  for (const char* link : {"relative", "chain"}) {
    // The target is reset each round, so the check sees only what this link's dump wrote.
    std::ofstream(target) << "old";
    model.dump((dir_ / link).string());
    EXPECT_TRUE(fs::is_symlink(dir_ / link)) << link;
    EXPECT_EQ(ReadFile(target), kTrainedText) << link;
  }
  model.dump((dir_ / "dangling").string());
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(ReadFile(dir_ / "models" / "new.json"), kTrainedText);
  std::vector<std::string> in_models;
  for (const auto& entry : fs::directory_iterator(dir_ / "models")) {
    in_models.push_back(entry.path().filename());
  }
  std::sort(in_models.begin(), in_models.end());
  // Only the two targets are in models, so a dump through a link leaves no extra file beside the
  // target.
  EXPECT_EQ(in_models, (std::vector<std::string>{"model.json", "new.json"}));
}

// An existing file keeps its permission bits; a new one gets what the umask
// gives, as any new file does.
TEST_F(ModelFileTest, DumpKeepsPermissionsAndHonoursTheUmask) {
  const BM25 model(0.75, 1.2);
  const fs::path path = dir_ / "model.json";
  // A new file gets 0666 minus the mask: 0666 & ~022 = 0644 here, and later 0666 & ~077 = 0600.
  const mode_t saved = ::umask(022);
  model.dump(path.string());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  fs::permissions(path, fs::perms(0600));
  model.dump(path.string());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  fs::permissions(path, fs::perms(0640));
  model.dump(path.string());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  fs::remove(path);
  ::umask(077);
  model.dump(path.string());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  // dump never changes the umask itself.
  EXPECT_EQ(::umask(saved), mode_t{077});
  EXPECT_EQ(ReadFile(path), kUntrainedText);
}

// Any name the file system takes: a temporary name made by adding to the
// target's name did not fit beside names of 249 to 255 bytes.
TEST_F(ModelFileTest, DumpAcceptsTheLongestNames) {
  const BM25 model(0.75, 1.2);
  for (std::size_t length : {249u, 250u, 255u}) {
    const fs::path path = dir_ / std::string(length, 'm');
    model.dump(path.string());
    model.dump(path.string());  // replacing it works too
    EXPECT_EQ(ReadFile(path), kUntrainedText) << length;
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{std::string(length, 'm')});
    fs::remove(path);
  }
  try {
    // 256 bytes is one more than the name length accepted above, so the open fails and no file is
    // created.
    model.dump((dir_ / std::string(256, 'm')).string());
    ADD_FAILURE() << "dumped to a name of 256 bytes";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to dump: Unable to open file");
  }
  EXPECT_TRUE(FilesInDir().empty());
}

TEST_F(ModelFileTest, DumpThatCannotOpenReportsIt) {
  BM25 model(0.75, 1.2);
  // A NUL byte ends the name the system sees: "/dev/null" must not be
  // written for it.
  const std::string cut_short = std::string("/dev/null\0", 10) + (dir_ / "model.json").string();
  for (const std::string& path :
       {(dir_ / "missing" / "model.json").string(), dir_.string(), cut_short}) {
    try {
      model.dump(path);
      FAIL() << path;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Failed to dump: Unable to open file");
    }
  }
}

TEST_F(ModelFileTest, FailedWriteIsReportedAndKeepsTheOldFile) {
  BM25 model(0.75, 1.2);
  Strings many;
  // 2000 distinct tokens make the dumped text larger than the 4096-byte file size limit set below.
  for (int i = 0; i < 2000; ++i) many.push_back("token" + std::to_string(i));
  model.train(many);

  try {
    model.dump("/dev/full");
    FAIL() << "writing to a full device succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to dump: Unable to write file");
  }

  // A file size limit makes the write fail part way through.
  const fs::path path = dir_ / "model.json";
  std::ofstream(path) << kTrainedText;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes a write past the limit return an error instead of ending the process.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool refused = false;
  try {
    model.dump(path.string());
  } catch (const std::runtime_error& error) {
    refused = std::string(error.what()) == "Failed to dump: Unable to write file";
  }
  // The limit and the handler are restored before the checks, so a failed expectation cannot leave
  // them in force.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_TRUE(refused);
  // The failed write must keep the old content and leave no extra file in the directory.
  EXPECT_EQ(ReadFile(path), kTrainedText);
  EXPECT_EQ(FilesInDir(), std::vector<std::string>{"model.json"});
}

}  // namespace
}  // namespace vorda::typing::text
