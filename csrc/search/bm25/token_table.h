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
    Iterator(const TokenTable* table, std::size_t index) : _table(table), _index(index) {}
    Entry operator*() const {
      const Record& record = _table->_records[_index];
      return {_table->_key_of(record), record.count};
    }
    Iterator& operator++() {
      ++_index;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return _index != other._index; }
    bool operator==(const Iterator& other) const { return _index == other._index; }

   private:
    const TokenTable* _table;
    std::size_t _index;
  };

  TokenTable() = default;

  std::size_t size() const { return _records.size(); }
  bool empty() const { return _records.empty(); }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, _records.size()); }

  // The count of key, or null.
  const int* find(std::string_view key) const {
    const std::size_t at = _lookup(Probe(key));
    return _slots.empty() || _slots[at].entry == 0 ? nullptr
                                                   : &_records[_slots[at].entry - 1].count;
  }
  int* find(std::string_view key) {
    return const_cast<int*>(static_cast<const TokenTable&>(*this).find(key));
  }

  // The count of key, inserted with value if absent; true if inserted.
  std::pair<int*, bool> try_emplace(std::string_view key, int value) {
    _reserve(_records.size() + 1);
    const Probe probe(key);
    const std::size_t at = _lookup(probe);
    if (_slots[at].entry != 0) return {&_records[_slots[at].entry - 1].count, false};
    _append(probe, value);
    _slots[at] = Slot{probe._hash, static_cast<std::uint32_t>(_records.size())};
    return {&_records.back().count, true};
  }

  // Adds one to the count of each key of a sequence, inserting an absent
  // key with the count 0 first, and stops before adding to a count that
  // already is limit. key_at(i) gives the i-th of the n keys (anything that
  // converts to std::string_view). Returns the index of the key it stopped
  // at, or n; *inserted is the number of keys it inserted.
  //
  // This is try_emplace and an increment for every key, in one loop that
  // keeps the index and the entries in registers: a call to try_emplace
  // reloads them from the vectors for every key, as any insertion may move
  // them.
  template <typename KeyAt>
  std::size_t count_each(std::size_t n, KeyAt key_at, int limit, std::size_t* inserted) {
    *inserted = 0;
    if (n == 0) return 0;
    _reserve(_records.size() + 1);
    const Slot* slots = _slots.data();
    std::size_t mask = _slots.size() - 1;
    Record* records = _records.data();
    // Insertions left before the index must grow.
    std::size_t room = _slots.size() / 2 - _records.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto key = key_at(i);
      const Probe probe{std::string_view(key)};
      std::size_t at = _slot_of(slots, mask, records, _text, probe);
      int* count;
      if (slots[at].entry != 0) {
        count = &records[slots[at].entry - 1].count;
      } else {
        if (room == 0) {
          _reserve(_records.size() + 1);
          slots = _slots.data();
          mask = _slots.size() - 1;
          room = _slots.size() / 2 - _records.size();
          at = _lookup(probe);
        }
        _append(probe, 0);
        _slots[at] = Slot{probe._hash, static_cast<std::uint32_t>(_records.size())};
        records = _records.data();
        --room;
        ++*inserted;
        count = &_records.back().count;
      }
      if (*count == limit) return i;
      ++*count;
    }
    return n;
  }

  void insert_or_assign(std::string_view key, int value) {
    auto [count, inserted] = try_emplace(key, value);
    if (!inserted) *count = value;
  }

  // Removes the count entries most recently inserted; for undoing a refused
  // update, so it may take time in proportion to the whole table.
  void erase_newest(std::size_t count) {
    std::size_t text_size = _text.size();
    for (std::size_t i = _records.size() - count; i < _records.size(); ++i) {
      if (_records[i].length > kInline) text_size = std::min(text_size, _offset_of(_records[i]));
    }
    _records.resize(_records.size() - count);
    _text.resize(text_size);
    _rebuild(_slots.size());
  }

  // Byte equality of two keys, with the same fixed-size loads as _hash_of: keys
  // are mostly a few bytes long, where a call to memcmp would cost more than
  // the comparison.
  static bool equal(std::string_view a, std::string_view b) {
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
        : _key(key),
          _word(key.size() <= kInline ? _short_word(key) : 0),
          _hash(_hash_of(key, _word)) {}

   private:
    friend class TokenTable;
    std::string_view _key;
    std::uint64_t _word;
    std::uint32_t _hash;
  };

  // The bytes of a key of up to eight bytes as one little-endian word,
  // zero-padded, read with fixed-size loads (a memcpy of a variable length
  // would be a call): two four-byte words that overlap where the key is
  // shorter than eight bytes, or the first, middle and last byte, each put
  // in its place. Overlapping bytes land on the same bits with the same
  // values.
  static std::uint64_t _short_word(std::string_view key) {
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
  static std::uint32_t _hash_of(std::string_view key, std::uint64_t short_word) {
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
  // _text, stored in bytes.
  struct Record {
    char bytes[kInline];
    std::uint32_t length;
    int count;
  };

  static std::size_t _offset_of(const Record& record) {
    std::uint64_t offset;
    std::memcpy(&offset, record.bytes, sizeof offset);
    return static_cast<std::size_t>(offset);
  }

  std::string_view _key_of(const Record& record) const {
    if (record.length <= kInline) return std::string_view(record.bytes, record.length);
    return std::string_view(_text.data() + _offset_of(record), record.length);
  }

  // A short key's bytes are its probe's word, which holds them zero-padded.
  void _append(const Probe& probe, int value) {
    const std::string_view key = probe._key;
    if (key.size() > UINT32_MAX) throw std::length_error("BM25 token longer than 4 GiB");
    Record record{};
    record.length = static_cast<std::uint32_t>(key.size());
    record.count = value;
    if (key.size() <= kInline) {
      std::memcpy(record.bytes, &probe._word, sizeof probe._word);
    } else {
      const std::uint64_t offset = _text.size();
      std::memcpy(record.bytes, &offset, sizeof offset);
      _text.insert(_text.end(), key.begin(), key.end());
    }
    _records.push_back(record);
  }

  // entry is one more than the entry's index; 0 marks a free slot.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;
  };

  // The slot of the probe's key, or the free slot where it would go. The
  // index is never full, so the probe ends.
  std::size_t _lookup(const Probe& probe) const {
    if (_slots.empty()) return 0;
    return _slot_of(_slots.data(), _slots.size() - 1, _records.data(), _text, probe);
  }

  // _lookup over the index and entries given as pointers, so that a loop
  // over many keys (count_each) keeps them in registers. A short key matches
  // an entry of its length whose bytes are its word (a long entry's length
  // is never that of a short key).
  static std::size_t _slot_of(const Slot* slots, std::size_t mask, const Record* records,
                             const std::vector<char>& text, const Probe& probe) {
    const std::size_t length = probe._key.size();
    for (std::size_t at = probe._hash & mask;; at = (at + 1) & mask) {
      const Slot slot = slots[at];
      if (slot.entry == 0) return at;
      if (slot.hash != probe._hash) continue;
      const Record& record = records[slot.entry - 1];
      if (record.length != length) continue;
      if (length <= kInline) {
        std::uint64_t word;
        std::memcpy(&word, record.bytes, sizeof word);
        if (word == probe._word) return at;
      } else if (equal(std::string_view(text.data() + _offset_of(record), length), probe._key)) {
        return at;
      }
    }
  }

  // Keeps the index at most half full for count entries.
  void _reserve(std::size_t count) {
    if (count * 2 <= _slots.size()) return;
    std::size_t capacity = _slots.empty() ? 16 : _slots.size();
    while (capacity < count * 2) capacity *= 2;
    if (capacity > (std::size_t(1) << 32)) throw std::bad_alloc();
    _rebuild(capacity);
  }

  // A new index of the given size for the entries, made from the old index:
  // its slots hold every entry's hash, so no key is read or hashed again.
  // Slots of entries that no longer exist (after erase_newest) are dropped.
  void _rebuild(std::size_t capacity) {
    std::vector<Slot> slots(capacity);
    const std::size_t mask = capacity - 1;
    for (const Slot& old : _slots) {
      if (old.entry == 0 || old.entry > _records.size()) continue;
      std::size_t at = old.hash & mask;
      while (slots[at].entry != 0) at = (at + 1) & mask;
      slots[at] = old;
    }
    _slots.swap(slots);
  }

  std::vector<Record> _records;
  std::vector<char> _text;
  std::vector<Slot> _slots;
};

}  // namespace vorda::typing::text
