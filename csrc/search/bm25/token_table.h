#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorda::typing::text {

// The token counts of a BM25 model: an unordered map from byte string to int.
//
// Training looks up every token of every document, so the table is built for
// that lookup: keys are found by std::string_view (a token borrowed from the
// caller is copied only if it is new), the hash is a few multiplications per
// eight bytes, and the open-addressing index keeps each key's hash beside its
// entry number, so a probe rarely touches a key that does not match. Entries
// live in one vector, in insertion order, 16 bytes each: a key of up to eight
// bytes (a word of one or two CJK characters) is held in the entry itself,
// so that finding it reads one slot and one entry; longer keys live end to
// end in one byte buffer. A table of small entries grows and fills the
// caches at a fraction of the cost of one std::string per key.
class TokenTable {
 public:
  // An entry as iteration shows it; the text is valid until the table
  // changes.
  using Entry = std::pair<std::string_view, int>;

  class Iterator {
   public:
    Iterator(const TokenTable* table, std::size_t index) : table_(table), index_(index) {}
    Entry operator*() const {
      const Record& record = table_->records_[index_];
      return {table_->KeyOf_(record), record.count};
    }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const TokenTable* table_;
    std::size_t index_;
  };

  TokenTable() = default;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, records_.size()); }

  // The count of key, or null.
  const int* Find(std::string_view key) const {
    const std::size_t at = Lookup_(Probe(key));
    return slots_.empty() || slots_[at].entry == 0 ? nullptr
                                                   : &records_[slots_[at].entry - 1].count;
  }
  int* Find(std::string_view key) {
    return const_cast<int*>(static_cast<const TokenTable&>(*this).Find(key));
  }

  // The count of key, inserted with value if absent; true if inserted.
  std::pair<int*, bool> TryEmplace(std::string_view key, int value) {
    Reserve_(records_.size() + 1);
    const Probe probe(key);
    const std::size_t at = Lookup_(probe);
    if (slots_[at].entry != 0) return {&records_[slots_[at].entry - 1].count, false};
    Append_(probe, value);
    slots_[at] = Slot{probe.hash_, static_cast<std::uint32_t>(records_.size())};
    return {&records_.back().count, true};
  }

  // Adds one to the count of each key of a sequence, inserting an absent
  // key with the count 0 first, and stops before adding to a count that
  // already is limit. key_at(i) gives the i-th of the n keys (anything that
  // converts to std::string_view). Returns the index of the key it stopped
  // at, or n; *inserted is the number of keys it inserted.
  //
  // This is TryEmplace and an increment for every key, in one loop that
  // keeps the index and the entries in registers: a call to TryEmplace
  // reloads them from the vectors for every key, as any insertion may move
  // them.
  template <typename KeyAt>
  std::size_t CountEach(std::size_t n, KeyAt key_at, int limit, std::size_t* inserted) {
    *inserted = 0;
    if (n == 0) return 0;
    Reserve_(records_.size() + 1);
    const Slot* slots = slots_.data();
    std::size_t mask = slots_.size() - 1;
    Record* records = records_.data();
    // Insertions left before the index must grow.
    std::size_t room = slots_.size() / 2 - records_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto key = key_at(i);
      const Probe probe{std::string_view(key)};
      std::size_t at = SlotOf_(slots, mask, records, text_, probe);
      int* count;
      if (slots[at].entry != 0) {
        count = &records[slots[at].entry - 1].count;
      } else {
        if (room == 0) {
          Reserve_(records_.size() + 1);
          slots = slots_.data();
          mask = slots_.size() - 1;
          room = slots_.size() / 2 - records_.size();
          at = Lookup_(probe);
        }
        Append_(probe, 0);
        slots_[at] = Slot{probe.hash_, static_cast<std::uint32_t>(records_.size())};
        records = records_.data();
        --room;
        ++*inserted;
        count = &records_.back().count;
      }
      if (*count == limit) return i;
      ++*count;
    }
    return n;
  }

  void InsertOrAssign(std::string_view key, int value) {
    auto [count, inserted] = TryEmplace(key, value);
    if (!inserted) *count = value;
  }

  // Removes the count entries most recently inserted; for undoing a refused
  // update, so it may take time in proportion to the whole table.
  void EraseNewest(std::size_t count) {
    std::size_t text_size = text_.size();
    for (std::size_t i = records_.size() - count; i < records_.size(); ++i) {
      if (records_[i].length > kInline) text_size = std::min(text_size, OffsetOf_(records_[i]));
    }
    records_.resize(records_.size() - count);
    text_.resize(text_size);
    Rebuild_(slots_.size());
  }

  // Byte equality of two keys, with the same fixed-size loads as Hash: keys
  // are mostly a few bytes long, where a call to memcmp would cost more than
  // the comparison.
  static bool Equal(std::string_view a, std::string_view b) {
    std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    const auto word = [](const char* at) {
      std::uint64_t v;
      std::memcpy(&v, at, 8);
      return v;
    };
    const auto half = [](const char* at) {
      std::uint32_t v;
      std::memcpy(&v, at, 4);
      return v;
    };
    if (n >= 8) {
      for (; n > 8; p += 8, q += 8, n -= 8) {
        if (word(p) != word(q)) return false;
      }
      return word(p + n - 8) == word(q + n - 8);
    }
    if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kInline = 8;

  // A key made ready for lookups: its hash, and a key of up to eight bytes
  // as one word (its bytes in order, zero-padded), so that comparing it with
  // an entry is one comparison of words. It refers to the key's bytes, which
  // must outlive it.
  class Probe {
   public:
    explicit Probe(std::string_view key)
        : key_(key), word_(key.size() <= kInline ? ShortWord(key) : 0), hash_(Hash(key, word_)) {}

   private:
    friend class TokenTable;
    std::string_view key_;
    std::uint64_t word_;
    std::uint32_t hash_;
  };

  // The bytes of a key of up to eight bytes as one little-endian word,
  // zero-padded, read with fixed-size loads (a memcpy of a variable length
  // would be a call): two four-byte words that overlap where the key is
  // shorter than eight bytes, or the first, middle and last byte, each put
  // in its place. Overlapping bytes land on the same bits with the same
  // values.
  static std::uint64_t ShortWord(std::string_view key) {
    const char* p = key.data();
    const std::size_t n = key.size();
    if (n >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      return std::uint64_t(first) | (std::uint64_t(last) << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    const auto byte = [p](std::size_t i) {
      return std::uint64_t(static_cast<unsigned char>(p[i]));
    };
    const std::size_t middle = n >> 1;
    return byte(0) | (byte(middle) << (8 * middle)) | (byte(n - 1) << (8 * (n - 1)));
  }

  // A hash of the bytes. A key of up to eight bytes is hashed as its short
  // word and length with one multiply-and-fold round; a longer one eight
  // bytes at a time, multiplied and folded, then mixed.
  static std::uint32_t Hash(std::string_view key, std::uint64_t short_word) {
    if (key.size() <= kInline) {
      std::uint64_t h = (short_word ^ (key.size() * 0xC2B2AE3D27D4EB4Full)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
      h *= 0xC4CEB9FE1A85EC53ull;
      h ^= h >> 29;
      return static_cast<std::uint32_t>(h);
    }
    const char* p = key.data();
    std::size_t n = key.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      h = (h ^ v) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
      p += 8;
      n -= 8;
    }
    // The last one to seven bytes, with fixed-size loads (a memcpy of a
    // variable length would be a call): two overlapping four-byte words,
    // or the first, middle and last byte.
    if (n >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      h = (h ^ ((std::uint64_t(first) << 32) | last)) * 0xC4CEB9FE1A85EC53ull;
    } else if (n > 0) {
      const auto byte = [p](std::size_t i) {
        return std::uint64_t(static_cast<unsigned char>(p[i]));
      };
      h = (h ^ ((byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1))) * 0xC4CEB9FE1A85EC53ull;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h);
  }

  // A key of up to kInline bytes in bytes itself; a longer one's offset in
  // text_, stored in bytes.
  struct Record {
    char bytes[kInline];
    std::uint32_t length;
    int count;
  };

  static std::size_t OffsetOf_(const Record& record) {
    std::uint64_t offset;
    std::memcpy(&offset, record.bytes, sizeof offset);
    return static_cast<std::size_t>(offset);
  }

  std::string_view KeyOf_(const Record& record) const {
    if (record.length <= kInline) return std::string_view(record.bytes, record.length);
    return std::string_view(text_.data() + OffsetOf_(record), record.length);
  }

  // A short key's bytes are its probe's word, which holds them zero-padded.
  void Append_(const Probe& probe, int value) {
    const std::string_view key = probe.key_;
    if (key.size() > UINT32_MAX) throw std::length_error("BM25 token longer than 4 GiB");
    Record record{};
    record.length = static_cast<std::uint32_t>(key.size());
    record.count = value;
    if (key.size() <= kInline) {
      std::memcpy(record.bytes, &probe.word_, sizeof probe.word_);
    } else {
      const std::uint64_t offset = text_.size();
      std::memcpy(record.bytes, &offset, sizeof offset);
      text_.insert(text_.end(), key.begin(), key.end());
    }
    records_.push_back(record);
  }

  // entry is one more than the entry's index; 0 marks a free slot.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;
  };

  // The slot of the probe's key, or the free slot where it would go. The
  // index is never full, so the probe ends.
  std::size_t Lookup_(const Probe& probe) const {
    if (slots_.empty()) return 0;
    return SlotOf_(slots_.data(), slots_.size() - 1, records_.data(), text_, probe);
  }

  // Lookup_ over the index and entries given as pointers, so that a loop
  // over many keys (CountEach) keeps them in registers. A short key matches
  // an entry of its length whose bytes are its word (a long entry's length
  // is never that of a short key).
  static std::size_t SlotOf_(const Slot* slots, std::size_t mask, const Record* records,
                             const std::vector<char>& text, const Probe& probe) {
    const std::size_t length = probe.key_.size();
    for (std::size_t at = probe.hash_ & mask;; at = (at + 1) & mask) {
      const Slot slot = slots[at];
      if (slot.entry == 0) return at;
      if (slot.hash != probe.hash_) continue;
      const Record& record = records[slot.entry - 1];
      if (record.length != length) continue;
      if (length <= kInline) {
        std::uint64_t word;
        std::memcpy(&word, record.bytes, sizeof word);
        if (word == probe.word_) return at;
      } else if (Equal(std::string_view(text.data() + OffsetOf_(record), length), probe.key_)) {
        return at;
      }
    }
  }

  // Keeps the index at most half full for count entries.
  void Reserve_(std::size_t count) {
    if (count * 2 <= slots_.size()) return;
    std::size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (capacity < count * 2) capacity *= 2;
    if (capacity > (std::size_t(1) << 32)) throw std::bad_alloc();
    Rebuild_(capacity);
  }

  // A new index of the given size for the entries, made from the old index:
  // its slots hold every entry's hash, so no key is read or hashed again.
  // Slots of entries that no longer exist (after EraseNewest) are dropped.
  void Rebuild_(std::size_t capacity) {
    std::vector<Slot> slots(capacity);
    const std::size_t mask = capacity - 1;
    for (const Slot& old : slots_) {
      if (old.entry == 0 || old.entry > records_.size()) continue;
      std::size_t at = old.hash & mask;
      while (slots[at].entry != 0) at = (at + 1) & mask;
      slots[at] = old;
    }
    slots_.swap(slots);
  }

  std::vector<Record> records_;
  std::vector<char> text_;
  std::vector<Slot> slots_;
};

}  // namespace vorda::typing::text
