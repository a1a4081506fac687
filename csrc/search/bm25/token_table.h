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
    const std::size_t at = Lookup_(key, Hash(key));
    return slots_.empty() || slots_[at].entry == 0 ? nullptr
                                                   : &records_[slots_[at].entry - 1].count;
  }
  int* Find(std::string_view key) {
    return const_cast<int*>(static_cast<const TokenTable&>(*this).Find(key));
  }

  // The count of key, inserted with value if absent; true if inserted.
  std::pair<int*, bool> TryEmplace(std::string_view key, int value) {
    Reserve_(records_.size() + 1);
    const std::uint32_t hash = Hash(key);
    const std::size_t at = Lookup_(key, hash);
    if (slots_[at].entry != 0) return {&records_[slots_[at].entry - 1].count, false};
    Append_(key, value);
    slots_[at] = Slot{hash, static_cast<std::uint32_t>(records_.size())};
    return {&records_.back().count, true};
  }

  void InsertOrAssign(std::string_view key, int value) {
    Reserve_(records_.size() + 1);
    const std::uint32_t hash = Hash(key);
    const std::size_t at = Lookup_(key, hash);
    if (slots_[at].entry != 0) {
      records_[slots_[at].entry - 1].count = value;
      return;
    }
    Append_(key, value);
    slots_[at] = Slot{hash, static_cast<std::uint32_t>(records_.size())};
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

  // A hash of the bytes: eight at a time, multiplied and folded, then mixed.
  static std::uint32_t Hash(std::string_view key) {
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

  // A key of up to kInline bytes in bytes itself; a longer one's offset in
  // text_, stored in bytes.
  struct Record {
    char bytes[kInline];
    std::uint32_t length;
    int count;
  };

  std::size_t OffsetOf_(const Record& record) const {
    std::uint64_t offset;
    std::memcpy(&offset, record.bytes, sizeof offset);
    return static_cast<std::size_t>(offset);
  }

  std::string_view KeyOf_(const Record& record) const {
    if (record.length <= kInline) return std::string_view(record.bytes, record.length);
    return std::string_view(text_.data() + OffsetOf_(record), record.length);
  }

  void Append_(std::string_view key, int value) {
    if (key.size() > UINT32_MAX) throw std::length_error("BM25 token longer than 4 GiB");
    Record record{};
    record.length = static_cast<std::uint32_t>(key.size());
    record.count = value;
    if (key.size() <= kInline) {
      if (!key.empty()) std::memcpy(record.bytes, key.data(), key.size());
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

  // The slot of key, or the free slot where it would go. The index is never
  // full, so the probe ends.
  std::size_t Lookup_(std::string_view key, std::uint32_t hash) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.entry == 0) return at;
      if (slot.hash == hash && Equal(KeyOf_(records_[slot.entry - 1]), key)) return at;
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
