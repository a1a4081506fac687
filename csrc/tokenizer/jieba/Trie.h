// The dictionary trie over runes: exact lookup of a rune
// sequence and the per-position candidate lists (Dag) of a sentence range.
#ifndef VORDA_TYPING_TEXT_JIEBA_TRIE_H_
#define VORDA_TYPING_TEXT_JIEBA_TRIE_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/jieba/Unicode.h"
#include "tokenizer/jieba/limonp/LocalVector.h"

namespace vorda {
namespace typing {
namespace text {
namespace jieba {

inline constexpr size_t MAX_WORD_LENGTH = 512;

struct DictUnit {
  Unicode word;
  double weight;
  std::string tag;
};

// The candidate record of one character position of a sentence range.
struct Dag {
  RuneStr runestr;
  // (end position, entry): the words that start here, single character first.
  limonp::LocalVector<std::pair<size_t, const DictUnit*>> nexts;
  const DictUnit* pInfo;
  double weight;
  Dag() : runestr(), pInfo(nullptr), weight(0.0) {}
};

// One node of the trie. The nodes live in one array, and the children of a
// node are consecutive elements of it, in increasing rune order; a node with
// many children also has a hash table of them. The weight of the node's
// entry is kept beside it, so that scoring a candidate reads the node the
// walk has just reached instead of the entry it points to: the cut spends
// most of its time waiting for memory, and each step of a walk costs about
// one or two cache lines this way instead of four or five.
struct TrieNode {
  // The entry's weight as it was when the trie was built (0 if no entry);
  // the dictionary fills in every weight before building its trie.
  double weight = 0.0;
  // The entry whose word ends here; null if no word ends here.
  const DictUnit* ptValue = nullptr;
  // The rune on the edge from the parent (0 for the root).
  Rune rune = 0;
  // The children are nodes [first, first + count).
  uint32_t first = 0;
  uint32_t count = 0;
  // Where the node's hash table starts among the trie's slots, when it has
  // more than Trie::kScanned children.
  uint32_t table = 0;
};

class Trie {
 public:
  Trie(const std::vector<Unicode>& keys, const std::vector<const DictUnit*>& valuePointers)
      : nodes_(1) {
    CreateTrie(keys, valuePointers);
  }

  // The trie of entries, each under its own word, the later of two entries
  // with the same word winning. The words are not copied.
  explicit Trie(const std::vector<DictUnit>& units) : nodes_(1) { Build(UnitSource{units}); }

  ~Trie() = default;

  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Exact lookup of the runes of [begin, end); null for an empty range, a
  // sequence that leaves the trie, or a prefix that is no word.
  const DictUnit* Find(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end) const {
    if (begin == end) {
      return nullptr;
    }
    const TrieNode* node = &nodes_[0];
    for (RuneStrArray::const_iterator it = begin; node != nullptr && it != end; ++it) {
      node = Child(*node, it->rune);
    }
    return node == nullptr ? nullptr : node->ptValue;
  }

  // One Dag per rune of [begin, end): nexts holds (i, single-character entry
  // or null), then (j, entry) for every word from i to j of at most
  // max_word_len runes, in increasing j.
  void Find(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
            std::vector<Dag>& res, size_t max_word_len = MAX_WORD_LENGTH) const {
    const size_t n = static_cast<size_t>(end - begin);
    res.clear();
    res.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Dag& dag = res[i];
      dag.runestr = begin[i];
      ForEachCandidate(begin, end, i, max_word_len, [&dag](size_t j, const DictUnit* unit, double) {
        dag.nexts.push_back(std::pair<size_t, const DictUnit*>(j, unit));
      });
    }
  }

  // Calls visit(j, entry, weight) for the candidates of position i of
  // [begin, end), in the order of a Dag's nexts: first (i, the single
  // character's entry or null), then (j, entry) for every word from i to j
  // of at most max_word_len runes, in increasing j. weight is the entry's
  // weight (0 with a null entry). The cut walks the trie this way without
  // storing the lists.
  template <class Visit>
  void ForEachCandidate(RuneStrArray::const_iterator begin, RuneStrArray::const_iterator end,
                        size_t i, size_t max_word_len, Visit&& visit) const {
    const size_t n = static_cast<size_t>(end - begin);
    const TrieNode* node = Child(nodes_[0], begin[i].rune);
    if (node == nullptr) {
      visit(i, static_cast<const DictUnit*>(nullptr), 0.0);
      return;
    }
    visit(i, node->ptValue, node->weight);
    if (max_word_len <= 1) {
      return;
    }
    // j - i + 1 <= max_word_len, written so that it cannot overflow.
    const size_t last = (n - 1 - i < max_word_len - 1) ? n - 1 : i + max_word_len - 1;
    for (size_t j = i + 1; j <= last; ++j) {
      node = Child(*node, begin[j].rune);
      if (node == nullptr) {
        return;
      }
      if (node->ptValue != nullptr) {
        visit(j, node->ptValue, node->weight);
      }
    }
  }

  // Inserts key i with value i, in order, as InsertNode would one by one,
  // but rebuilding the trie once.
  void CreateTrie(const std::vector<Unicode>& keys,
                  const std::vector<const DictUnit*>& valuePointers) {
    if (valuePointers.empty() || keys.empty()) {
      return;
    }
    std::vector<Unicode> old_keys;
    std::vector<Entry> entries = Entries(old_keys);
    const size_t n = keys.size() < valuePointers.size() ? keys.size() : valuePointers.size();
    for (size_t i = 0; i < n; i++) {
      AddEntry(entries, keys[i], valuePointers[i]);
    }
    Build(EntrySource{entries});
  }

  // Makes key a word of the trie with value ptValue, replacing the value of
  // an equal key. The flat layout is rebuilt for it, so this costs as much
  // as building the whole trie: insert many keys with CreateTrie.
  void InsertNode(const Unicode& key, const DictUnit* ptValue) {
    if (key.begin() == key.end()) {
      return;
    }
    std::vector<Unicode> old_keys;
    std::vector<Entry> entries = Entries(old_keys);
    AddEntry(entries, key, ptValue);
    Build(EntrySource{entries});
  }

  // Removes the entry of node and of everything below it. The root takes
  // the whole trie with it; below the root, the nodes stay in the array,
  // unreachable, until the next rebuild.
  void DeleteNode(TrieNode* node) {
    if (node == nullptr) {
      return;
    }
    if (node == &nodes_[0]) {
      nodes_.assign(1, TrieNode());
      std::vector<Slot>().swap(slots_);
      return;
    }
    node->ptValue = nullptr;
    node->weight = 0.0;
    node->count = 0;
  }

 private:
  // A key to insert: its runes (not owned) and its value.
  struct Entry {
    const Rune* key;
    size_t size;
    const DictUnit* value;
  };

  // An entry of a node's hash table: a child's rune and index; node 0 (the
  // root, never a child) marks a free slot.
  struct Slot {
    Rune rune;
    uint32_t node;
  };

  // Nodes with at most this many children find a child by comparing the
  // runes of the children in turn: they lie next to each other, so that
  // reads one or two cache lines, like a table would.
  static constexpr uint32_t kScanned = 4;

  static void AddEntry(std::vector<Entry>& entries, const Unicode& key, const DictUnit* value) {
    if (key.begin() != key.end()) {
      entries.push_back(Entry{key.begin(), key.size(), value});
    }
  }

  // The keys and values to build from, as the builder reads them: size(),
  // key(i) (an Entry whose value is unused) and value(i).
  struct EntrySource {
    const std::vector<Entry>& entries;
    size_t size() const { return entries.size(); }
    const Entry& key(size_t i) const { return entries[i]; }
    const DictUnit* value(size_t i) const { return entries[i].value; }
  };
  struct UnitSource {
    const std::vector<DictUnit>& units;
    size_t size() const { return units.size(); }
    Entry key(size_t i) const {
      return Entry{units[i].word.begin(), units[i].word.size(), nullptr};
    }
    const DictUnit* value(size_t i) const { return &units[i]; }
  };

  static bool KeyLess(const Entry& a, const Entry& b) {
    return std::lexicographical_compare(a.key, a.key + a.size, b.key, b.key + b.size);
  }

  // The table of a node with count children has the least power of two of
  // slots that keeps it at most half full.
  static unsigned TableBits(uint32_t count) {
    const uint64_t slots = uint64_t(count) * 2;  // at least 2
    return static_cast<unsigned>(64 - __builtin_clzll(slots - 1));
  }

  // Fibonacci hashing: the top bits of the product spread runes that are
  // consecutive code points (as CJK characters often are) over the table.
  static uint32_t Home(Rune r, unsigned bits) {
    return static_cast<uint32_t>((r * 2654435769u) >> (32 - bits));
  }

  const TrieNode* Child(const TrieNode& node, Rune r) const {
    if (node.count <= kScanned) {
      const TrieNode* child = nodes_.data() + node.first;
      for (uint32_t k = 0; k < node.count; ++k) {
        if (child[k].rune == r) {
          return child + k;
        }
      }
      return nullptr;
    }
    const unsigned bits = TableBits(node.count);
    const uint32_t mask = (uint32_t(1) << bits) - 1;
    const Slot* table = slots_.data() + node.table;
    for (uint32_t h = Home(r, bits);; h = (h + 1) & mask) {
      const Slot& slot = table[h];
      if (slot.node == 0) {
        return nullptr;
      }
      if (slot.rune == r) {
        return nodes_.data() + slot.node;
      }
    }
  }

  // Every entry of the trie, in key order; the keys are stored in keys.
  std::vector<Entry> Entries(std::vector<Unicode>& keys) const {
    // The keys first, so that the entries can point into them.
    std::vector<std::pair<uint32_t, const DictUnit*>> found;
    std::vector<Rune> path;
    std::vector<std::pair<uint32_t, uint32_t>> pending;  // (node, depth)
    pending.push_back(std::make_pair(0u, 0u));
    while (!pending.empty()) {
      const uint32_t index = pending.back().first;
      const uint32_t depth = pending.back().second;
      pending.pop_back();
      const TrieNode& node = nodes_[index];
      path.resize(depth);
      if (index != 0) {
        path.push_back(node.rune);
      }
      if (node.ptValue != nullptr) {
        keys.push_back(Unicode(path.data(), path.data() + path.size()));
        found.push_back(std::make_pair(index, node.ptValue));
      }
      for (uint32_t k = node.count; k-- > 0;) {
        pending.push_back(std::make_pair(node.first + k, static_cast<uint32_t>(path.size())));
      }
    }
    std::vector<Entry> entries;
    entries.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      entries.push_back(Entry{keys[i].begin(), keys[i].size(), found[i].second});
    }
    return entries;
  }

  // Replaces the trie with one of the entries of source, of which the later
  // of two with equal keys wins.
  template <class Source>
  void Build(const Source& source) {
    if (source.size() > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("the dictionary has too many words for its trie");
    }
    // The entries in key order, as their indexes, so that building needs
    // little memory beside the trie. The main dictionary is in key order
    // already, with the user words after it: order only the part after the
    // sorted beginning, then merge; both keep equal keys in their order.
    std::vector<uint32_t> order;
    order.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      if (source.key(i).size != 0) {
        order.push_back(static_cast<uint32_t>(i));
      }
    }
    auto less = [&source](uint32_t a, uint32_t b) { return KeyLess(source.key(a), source.key(b)); };
    auto unsorted = std::is_sorted_until(order.begin(), order.end(), less);
    if (unsorted != order.end()) {
      std::stable_sort(unsorted, order.end(), less);
      std::inplace_merge(order.begin(), unsorted, order.end(), less);
    }

    // One node per distinct prefix: each key adds those of its runes past
    // what it shares with the key before it.
    size_t node_count = 1;
    for (size_t k = 0; k < order.size(); ++k) {
      const Entry key = source.key(order[k]);
      size_t shared = 0;
      if (k > 0) {
        const Entry before = source.key(order[k - 1]);
        const size_t most = before.size < key.size ? before.size : key.size;
        while (shared < most && before.key[shared] == key.key[shared]) {
          ++shared;
        }
      }
      node_count += key.size - shared;
    }
    if (node_count > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("the dictionary has too many words for its trie");
    }
    std::vector<TrieNode> nodes;
    nodes.reserve(node_count);
    nodes.emplace_back();

    struct Task {
      uint32_t node;
      size_t lo, hi, depth;
    };
    // The entries order[lo, hi) all begin with the path of node, which has
    // depth runes; those that are that path sort first.
    std::vector<Task> pending;
    std::vector<std::pair<size_t, size_t>> groups;
    if (!order.empty()) {
      pending.push_back(Task{0, 0, order.size(), 0});
    }
    while (!pending.empty()) {
      const Task task = pending.back();
      pending.pop_back();
      size_t i = task.lo;
      for (; i < task.hi && source.key(order[i]).size == task.depth; ++i) {
        nodes[task.node].ptValue = source.value(order[i]);
      }
      groups.clear();
      while (i < task.hi) {
        const Rune r = source.key(order[i]).key[task.depth];
        size_t j = i + 1;
        while (j < task.hi && source.key(order[j]).key[task.depth] == r) {
          ++j;
        }
        groups.push_back(std::make_pair(i, j));
        i = j;
      }
      if (groups.empty()) {
        continue;
      }
      const uint32_t first = static_cast<uint32_t>(nodes.size());
      nodes[task.node].first = first;
      nodes[task.node].count = static_cast<uint32_t>(groups.size());
      for (const std::pair<size_t, size_t>& group : groups) {
        TrieNode child;
        child.rune = source.key(order[group.first]).key[task.depth];
        nodes.push_back(child);
      }
      // The first child's words next, so that a path's nodes lie near.
      for (size_t k = groups.size(); k-- > 0;) {
        pending.push_back(Task{static_cast<uint32_t>(first + k), groups[k].first, groups[k].second,
                               task.depth + 1});
      }
    }
    std::vector<uint32_t>().swap(order);

    size_t slot_count = 0;
    for (const TrieNode& node : nodes) {
      if (node.count > kScanned) {
        slot_count += size_t(1) << TableBits(node.count);
      }
    }
    if (slot_count > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("the dictionary has too many words for its trie");
    }
    std::vector<Slot> slots;
    slots.reserve(slot_count);
    for (TrieNode& node : nodes) {
      if (node.ptValue != nullptr) {
        node.weight = node.ptValue->weight;
      }
      if (node.count <= kScanned) {
        continue;
      }
      const unsigned bits = TableBits(node.count);
      const uint32_t mask = (uint32_t(1) << bits) - 1;
      node.table = static_cast<uint32_t>(slots.size());
      slots.resize(slots.size() + (size_t(1) << bits), Slot{0, 0});
      Slot* table = slots.data() + node.table;
      for (uint32_t k = 0; k < node.count; ++k) {
        const Rune r = nodes[node.first + k].rune;
        uint32_t h = Home(r, bits);
        while (table[h].node != 0) {
          h = (h + 1) & mask;
        }
        table[h] = Slot{r, node.first + k};
      }
    }
    nodes_.swap(nodes);
    slots_.swap(slots);
  }

  // nodes_[0] is the root, which stands for the empty key.
  std::vector<TrieNode> nodes_;
  std::vector<Slot> slots_;
};

}  // namespace jieba
}  // namespace text
}  // namespace typing
}  // namespace vorda

#endif  // VORDA_TYPING_TEXT_JIEBA_TRIE_H_
