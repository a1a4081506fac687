#include "search/bm25/bm25.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/bm25/token_table.h"

namespace vorda::typing::text {
namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<long long>;

// The model of the worked examples: documents a,a,b and b,c; count 2,
// average 2.5, table a=2 b=2 c=1.
BM25 TwoDocumentModel() {
  BM25 model(0.75, 1.2);
  model.train(Strings{"a", "a", "b"});
  model.train(Strings{"b", "c"});
  return model;
}

template <typename Key>
void ExpectWeights(const std::map<Key, double>& actual,
                   const std::vector<std::pair<Key, double>>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  auto it = actual.begin();
  for (const auto& [key, weight] : expected) {
    EXPECT_EQ(it->first, key);
    EXPECT_NEAR(it->second, weight, 1e-6) << "key " << key;
    ++it;
  }
}

TEST(BM25Encoding, DocumentWeightsFollowSaturatedTermFrequency) {
  BM25 model = TwoDocumentModel();
  ExpectWeights(model.encode_document(Strings{"a", "b", "a"}), {{"a", 2 / 3.38}, {"b", 1 / 2.38}});
  ExpectWeights(model.encode_document(Strings{"z"}), {{"z", 1 / 1.66}});
}

TEST(BM25Encoding, QueryWeightsAreNormalisedIdf) {
  BM25 model = TwoDocumentModel();
  ExpectWeights(model.encode_query(Strings{"c", "a", "c"}), {{"a", 0.208256}, {"c", 0.791744}});
  ExpectWeights(model.encode_query(Strings{"z"}), {{"z", 1.0}});
}

TEST(BM25Encoding, OccurrenceCountsCanMakeIdfNegative) {
  BM25 model(0.75, 1.2);
  model.train(Strings{"a", "a", "b"});
  ExpectWeights(model.encode_query(Strings{"a", "b"}), {{"a", -3.457525}, {"b", 4.457525}});
}

TEST(BM25Encoding, IdsAndTheirDecimalStringsAreOneTerm) {
  BM25 by_ids(0.75, 1.2);
  by_ids.train(Ids{1, 1, 2});
  by_ids.train(Ids{2, 3});
  BM25 by_strings(0.75, 1.2);
  by_strings.train(Strings{"1", "1", "2"});
  by_strings.train(Strings{"2", "3"});
  for (const BM25* model : {&by_ids, &by_strings}) {
    ExpectWeights(model->encode_query(Ids{3, 1, 3}), {{1LL, 0.208256}, {3LL, 0.791744}});
  }
}

TEST(BM25Encoding, KeysAreDistinctAndAscending) {
  BM25 model = TwoDocumentModel();
  auto ids = model.encode_document(Ids{10, -5, 2, 10});
  std::vector<long long> id_keys;
  for (const auto& entry : ids) id_keys.push_back(entry.first);
  EXPECT_EQ(id_keys, (Ids{-5, 2, 10}));

  // Byte-wise order: a prefix sorts first, and UTF-8 lead bytes above ASCII.
  auto strings = model.encode_query(Strings{"\xe4\xb8\xad", "ab", "a", "b", "a"});
  Strings string_keys;
  for (const auto& entry : strings) string_keys.push_back(entry.first);
  EXPECT_EQ(string_keys, (Strings{"a", "ab", "b", "\xe4\xb8\xad"}));
}

// Every string of zero to ten bytes over an alphabet of NUL, 'a', 0x80 and
// 0xff, each once or twice, in a scrambled order: the encoders visit exactly
// the distinct strings, in byte order, each under its first position and
// with its count. The lengths cross the four- and eight-byte steps of the
// sort's prefix numbers, and many strings share their first eight bytes or
// differ only in trailing NULs.
TEST(BM25Encoding, OrderAndCountsOfStringsSharingPrefixes) {
  const char alphabet[] = {'\0', 'a', '\x80', '\xff'};
  Strings distinct = {""};
  for (std::size_t length = 1; length <= 10; ++length) {
    // All strings of short lengths; a sample of the longer ones.
    const std::size_t limit = length <= 5 ? 1024 : 300;
    for (std::size_t i = 0; i < limit; ++i) {
      std::string text;
      for (std::size_t k = 0, code = i * 7919; k < length; ++k, code /= 4)
        text += alphabet[code % 4];
      distinct.push_back(text);
    }
  }
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    tokens.push_back(distinct[(i * 104729) % distinct.size()]);
    if (i % 3 == 0) tokens.push_back(distinct[(i * 31) % distinct.size()]);
  }
  std::map<std::string_view, std::pair<std::size_t, int>> expected;  // first position, count
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto [it, inserted] = expected.try_emplace(tokens[i], i, 0);
    ++it->second.second;
  }
  BM25 model = TwoDocumentModel();
  const BM25::PositionWeights document = model.encode_document_positions(tokens);
  const BM25::PositionWeights query = model.encode_query_positions(tokens);
  ASSERT_EQ(document.size(), expected.size());
  ASSERT_EQ(query.size(), expected.size());
  const double length_factor = ((tokens.size() / 2.5) * 0.75 + 0.25) * 1.2;
  auto it = expected.begin();
  for (std::size_t i = 0; i < document.size(); ++i, ++it) {
    EXPECT_EQ(document[i].first, it->second.first) << i;
    EXPECT_EQ(query[i].first, it->second.first) << i;
    const double count = it->second.second;
    EXPECT_EQ(document[i].second, count / (length_factor + count)) << i;
  }
}

TEST(BM25Encoding, LeadingZerosMakeADifferentTerm) {
  BM25 model(0.75, 1.2);
  model.train(Ids{42, 42, 42, 7});
  // "042" is unseen, so it weighs as much as the id 7 seen once.
  auto weights = model.encode_query(Strings{"042", "7"});
  EXPECT_DOUBLE_EQ(weights.at("042"), 0.5);
  auto shared = model.encode_query(Strings{"42", "7"});
  EXPECT_NE(shared.at("42"), 0.5);
}

TEST(BM25Encoding, EmptyInputNeedsNoTraining) {
  BM25 fresh(0.75, 1.2);
  EXPECT_TRUE(fresh.encode_document(Strings{}).empty());
  EXPECT_TRUE(fresh.encode_query(Ids{}).empty());
  EXPECT_TRUE(TwoDocumentModel().encode_query(Strings{}).empty());
}

TEST(BM25Encoding, UntrainedModelRefusesToEncode) {
  BM25 fresh(0.75, 1.2);
  auto expect_refused = [](auto&& encode) {
    try {
      encode();
      FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "BM25 has not been initialized");
    }
  };
  expect_refused([&] { fresh.encode_document(Strings{"a"}); });
  expect_refused([&] { fresh.encode_document(Ids{1}); });
  expect_refused([&] { fresh.encode_query(Strings{"a"}); });
  expect_refused([&] { fresh.encode_query(Ids{1}); });
}

TEST(BM25Training, EmptyDocumentsAreRefusedWithoutChange) {
  BM25 model = TwoDocumentModel();
  auto before = model.encode_query(Strings{"a", "c", "z"});
  for (auto train : std::vector<std::function<void()>>{[&] { model.train(Strings{}); },
                                                       [&] { model.train(Ids{}); },
                                                       [&] { model.train(std::vector<Ids>{}); }}) {
    try {
      train();
      FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "trainning tokens_vec should not be empty");
    }
  }
  EXPECT_EQ(model.encode_query(Strings{"a", "c", "z"}), before);
  EXPECT_EQ(model.encode_document(Strings{"a", "b", "a"}).at("a"), 2 / 3.38);
}

TEST(BM25Training, ListOfIdDocumentsSkipsEmptyOnes) {
  BM25 batch(0.75, 1.2);
  batch.train(std::vector<Ids>{{1, 2}, {}, {3}});
  BM25 one_by_one(0.75, 1.2);
  one_by_one.train(Ids{1, 2});
  one_by_one.train(Ids{3});
  // Two documents, average 1.5: the same encodings as training them singly.
  EXPECT_EQ(batch.encode_document(Ids{1, 9}), one_by_one.encode_document(Ids{1, 9}));
  EXPECT_EQ(batch.encode_query(Ids{1, 3, 9}), one_by_one.encode_query(Ids{1, 3, 9}));
  // With two documents an unseen term has idf ln(3 / 1.5); with three, ln(4 / 1.5).
  BM25 three(0.75, 1.2);
  three.train(std::vector<Ids>{{1, 2}, {5}, {3}});
  EXPECT_NE(three.encode_query(Ids{1, 3, 9}), batch.encode_query(Ids{1, 3, 9}));
}

TEST(BM25Training, IdCountsAddToTheirStringSpelling) {
  BM25 model(0.75, 1.2);
  model.train(Ids{7, 7, -3});
  model.train(Strings{"7"});
  // N = 2, n("7") = 3, n("-3") = 1.
  const double idf7 = std::log(3 / 3.5);
  const double idf_minus3 = std::log(3 / 1.5);
  auto weights = model.encode_query(Strings{"-3", "7"});
  EXPECT_NEAR(weights.at("7"), idf7 / (idf7 + idf_minus3), 1e-12);
  EXPECT_NEAR(model.encode_query(Ids{-3, 7}).at(-3), idf_minus3 / (idf7 + idf_minus3), 1e-12);
}

TEST(BM25Training, AverageLengthCountsRepeats) {
  BM25 model(1.0, 1.0);
  model.train(Strings{"a", "a", "b"});
  // b = 1, k1 = 1: K = dl / avgdl, so a one-token document weighs 1 / (1/3 + 1).
  EXPECT_DOUBLE_EQ(model.encode_document(Strings{"x"}).at("x"), 1 / (1 / 3.0 + 1));
  model.train(Strings{"b", "c"});
  EXPECT_DOUBLE_EQ(model.encode_document(Strings{"x"}).at("x"), 1 / (1 / 2.5 + 1));
}

// The encoders by input position give the weights of the encoders by key,
// each under the first position that holds its token, in ascending token
// order; for string views and for ids alike.
TEST(BM25Encoding, PositionResultsNameFirstOccurrences) {
  BM25 model = TwoDocumentModel();
  model.train(Ids{10, 9, 10});
  const std::vector<std::string_view> views = {"b", "c", "a", "b", "zz", "a"};
  const Strings strings(views.begin(), views.end());
  const Ids ids = {10, 9, 100, 9, -1};
  const auto check = [](const auto& tokens, const BM25::PositionWeights& by_position,
                        const auto& by_key, std::vector<std::size_t> positions) {
    ASSERT_EQ(by_position.size(), positions.size());
    ASSERT_EQ(by_key.size(), positions.size());
    auto it = by_key.begin();
    for (std::size_t i = 0; i < positions.size(); ++i, ++it) {
      EXPECT_EQ(by_position[i].first, positions[i]) << i;
      EXPECT_EQ(tokens[by_position[i].first], it->first) << i;
      EXPECT_EQ(by_position[i].second, it->second) << i;  // bit for bit
    }
  };
  check(views, model.encode_document_positions(views), model.encode_document(strings),
        {2, 0, 1, 4});
  check(views, model.encode_query_positions(views), model.encode_query(strings), {2, 0, 1, 4});
  check(ids, model.encode_document_positions(ids), model.encode_document(ids), {4, 1, 0, 2});
  check(ids, model.encode_query_positions(ids), model.encode_query(ids), {4, 1, 0, 2});
}

// The count table finds every key it holds and no other, across the growth
// of its index, for keys of every length (the hash reads eight bytes at a
// time), the empty key and keys that differ only after a NUL byte.
TEST(TokenTableTest, FindsExactlyItsKeys) {
  TokenTable table;
  std::vector<std::string> keys = {"", std::string("a\0b", 3), std::string("a\0c", 3)};
  for (int i = 0; i < 3000; ++i)
    keys.push_back(std::string(static_cast<size_t>(i % 23), 'x') + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [count, inserted] = table.try_emplace(keys[i], static_cast<int>(i));
    EXPECT_TRUE(inserted) << i;
    EXPECT_EQ(*count, static_cast<int>(i));
  }
  ASSERT_EQ(table.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const int* count = table.find(keys[i]);
    ASSERT_NE(count, nullptr) << i;
    EXPECT_EQ(*count, static_cast<int>(i));
    auto [again, inserted] = table.try_emplace(keys[i], -1);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(again, table.find(keys[i]));
  }
  EXPECT_EQ(table.find("a"), nullptr);
  EXPECT_EQ(table.find(std::string("a\0", 2)), nullptr);
  EXPECT_EQ(table.find("x0"), nullptr);  // "0" has no x
  // Entries iterate in insertion order.
  size_t i = 0;
  for (const auto& [key, count] : table) {
    EXPECT_EQ(key, keys[i]);
    EXPECT_EQ(count, static_cast<int>(i));
    ++i;
  }
}

// Keys compare equal only byte for byte: for every length around the
// comparison's four- and eight-byte steps, a copy in another buffer is equal,
// and a change of any one byte, or of the length, is not.
TEST(TokenTableTest, EqualComparesEveryByte) {
  for (size_t length = 0; length <= 26; ++length) {
    std::string key;
    for (size_t i = 0; i < length; ++i) key.push_back(static_cast<char>('a' + i));
    const std::string copy = key;
    EXPECT_TRUE(TokenTable::equal(key, copy)) << length;
    for (size_t i = 0; i < length; ++i) {
      std::string changed = key;
      changed[i] = '\0';
      EXPECT_FALSE(TokenTable::equal(key, changed)) << length << " at " << i;
      EXPECT_FALSE(TokenTable::equal(changed, key)) << length << " at " << i;
    }
    EXPECT_FALSE(TokenTable::equal(key, key + "a")) << length;
    if (length > 0) {
      EXPECT_FALSE(TokenTable::equal(key, key.substr(1))) << length;
    }
  }
}

// Counting a sequence in one call gives the counts that one try_emplace and
// increment per key give: for keys of every length up to past the eight
// bytes held in an entry, keys that differ only in trailing NUL bytes (equal
// as zero-padded words), and a call whose new keys make the index grow
// several times while it runs.
TEST(TokenTableTest, CountEachCountsLikeOneLookupPerKey) {
  std::vector<std::string> keys;
  for (size_t length = 0; length <= 12; ++length) {
    keys.push_back(std::string(length, 'k'));
    if (length > 0) keys.push_back(std::string(length - 1, 'k') + std::string(1, '\0'));
    keys.push_back(std::string(length, '\0'));
  }
  for (int i = 0; i < 5000; ++i) keys.push_back("n" + std::to_string(i));
  std::vector<std::string> sequence;
  for (size_t i = 0; i < keys.size(); ++i) {
    sequence.push_back(keys[i]);
    sequence.push_back(keys[(i * 7) % keys.size()]);
  }
  TokenTable counted;
  TokenTable expected;
  counted.try_emplace(keys[3], 5);
  expected.try_emplace(keys[3], 5);
  size_t inserted = 0;
  const auto key_at = [&sequence](size_t i) { return std::string_view(sequence[i]); };
  EXPECT_EQ(counted.count_each(sequence.size(), key_at, 1000, &inserted), sequence.size());
  size_t expected_inserted = 0;
  for (const std::string& key : sequence) {
    auto [count, is_new] = expected.try_emplace(key, 0);
    expected_inserted += is_new;
    ++*count;
  }
  EXPECT_EQ(inserted, expected_inserted);
  ASSERT_EQ(counted.size(), expected.size());
  auto it = expected.begin();
  for (const auto& [key, count] : counted) {
    EXPECT_EQ(key, (*it).first);
    EXPECT_EQ(count, (*it).second) << key;
    ++it;
  }
}

// Counting stops before a count that would pass the limit: the keys before
// it are counted (a new one inserted), that key and those after it are not.
TEST(TokenTableTest, CountEachStopsAtTheLimit) {
  TokenTable table;
  table.try_emplace("full-long-key", 3);
  table.try_emplace("old", 1);
  const std::vector<std::string> sequence = {"new", "old", "full-long-key", "later", "old"};
  const auto key_at = [&sequence](size_t i) { return std::string_view(sequence[i]); };
  size_t inserted = 0;
  EXPECT_EQ(table.count_each(sequence.size(), key_at, 3, &inserted), 2u);
  EXPECT_EQ(inserted, 1u);
  EXPECT_EQ(*table.find("new"), 1);
  EXPECT_EQ(*table.find("old"), 2);
  EXPECT_EQ(*table.find("full-long-key"), 3);
  EXPECT_EQ(table.find("later"), nullptr);
  EXPECT_EQ(table.count_each(0, key_at, 3, &inserted), 0u);
  EXPECT_EQ(inserted, 0u);
}

// Undoing a refused update removes the newest keys and keeps every other;
// assigning replaces a count or adds the key.
TEST(TokenTableTest, EraseNewestAndInsertOrAssign) {
  // Every third key is longer than eight bytes: short and long keys are
  // kept apart, and erasing must give back exactly the long keys' text.
  const auto key = [](int i) {
    return i % 3 == 0 ? std::to_string(i) + "-long-key" : std::to_string(i);
  };
  TokenTable table;
  for (int i = 0; i < 100; ++i) table.try_emplace(key(i), i);
  table.erase_newest(30);
  EXPECT_EQ(table.size(), 70u);
  for (int i = 0; i < 100; ++i) {
    const int* count = table.find(key(i));
    if (i < 70) {
      ASSERT_NE(count, nullptr) << i;
      EXPECT_EQ(*count, i);
    } else {
      EXPECT_EQ(count, nullptr) << i;
    }
  }
  table.insert_or_assign(key(5), 500);
  table.insert_or_assign("a-new-long-key", 7);
  EXPECT_EQ(*table.find(key(5)), 500);
  EXPECT_EQ(*table.find("a-new-long-key"), 7);
  EXPECT_EQ(table.size(), 71u);
  // The erased keys come back as new entries, and the index grows past
  // them several times without losing or doubling a key.
  for (int i = 70; i < 2000; ++i) {
    auto [count, inserted] = table.try_emplace(key(i), -i);
    EXPECT_TRUE(inserted) << i;
  }
  ASSERT_EQ(table.size(), 2001u);
  for (int i = 0; i < 2000; ++i) {
    const int* count = table.find(key(i));
    ASSERT_NE(count, nullptr) << i;
    EXPECT_EQ(*count, i == 5 ? 500 : i < 70 ? i : -i) << i;
  }
  table.erase_newest(1930);
  EXPECT_EQ(table.size(), 71u);
  EXPECT_EQ(table.find(key(70)), nullptr);
  EXPECT_EQ(table.find(key(72)), nullptr);
  EXPECT_EQ(*table.find("a-new-long-key"), 7);
  // Iteration shows every remaining key's text, in insertion order.
  std::vector<std::string> order;
  for (const auto& [text, count] : table) order.emplace_back(text);
  ASSERT_EQ(order.size(), 71u);
  EXPECT_EQ(order[0], key(0));
  EXPECT_EQ(order[69], key(69));
  EXPECT_EQ(order[70], "a-new-long-key");
  table.try_emplace("another-long-key", 1);
  EXPECT_EQ(*table.find("another-long-key"), 1);
  EXPECT_EQ(*table.find(key(69)), 69);
  TokenTable empty;
  EXPECT_EQ(empty.find(""), nullptr);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vorda::typing::text
