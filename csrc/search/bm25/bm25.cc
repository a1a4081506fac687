#include "search/bm25/bm25.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "search/bm25/_json.h"

namespace vorda::typing::text {

namespace {

constexpr int kMaxCount = std::numeric_limits<int>::max();
constexpr long long kMaxTotal = std::numeric_limits<long long>::max();

std::string_view token_key(const std::string& token) { return token; }
std::string_view token_key(std::string_view token) { return token; }

// Ids share the table with strings under their "%lld" spelling, which
// std::to_chars writes too; the key lives as long as this object.
class IdKey {
 public:
  explicit IdKey(long long id) {
    _length = static_cast<std::size_t>(std::to_chars(_text, _text + sizeof _text, id).ptr - _text);
  }
  operator std::string_view() const { return std::string_view(_text, _length); }

 private:
  char _text[24];
  std::size_t _length;
};

IdKey token_key(long long id) { return IdKey(id); }

int three_way(std::string_view a, std::string_view b) { return a.compare(b); }
int three_way(long long a, long long b) { return (a > b) - (a < b); }

bool same_token(std::string_view a, std::string_view b) { return TokenTable::equal(a, b); }
bool same_token(long long a, long long b) { return a == b; }

std::uint32_t load_big_endian32(const char* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return __builtin_bswap32(v);
}

// A number that orders tokens as their full comparison does wherever the
// numbers differ: the first eight bytes of a string, big-endian, padded with
// zero bytes (a shorter string that pads to the same number compares in
// full), or an id with its sign bit flipped. Strings are read with
// fixed-size loads, as a loop over their bytes costs more than the rest of
// the sort key. Always inlined: the compiler otherwise keeps it a call per
// token.
__attribute__((always_inline)) inline std::uint64_t order_prefix(std::string_view token) {
  const char* p = token.data();
  const std::size_t n = token.size();
  if (n >= 8) {
    return (std::uint64_t(load_big_endian32(p)) << 32) | load_big_endian32(p + 4);
  }
  if (n >= 4) {
    // The last four bytes, shifted to their places: the ones that overlap
    // the first four land on the same bits with the same values.
    const std::uint64_t tail = std::uint64_t(load_big_endian32(p + n - 4)) << (8 * (8 - n));
    return (std::uint64_t(load_big_endian32(p)) << 32) | tail;
  }
  const auto byte = [p](std::size_t i) { return std::uint64_t(static_cast<unsigned char>(p[i])); };
  std::uint64_t prefix = 0;
  if (n > 0) prefix |= byte(0) << 56;
  if (n > 1) prefix |= byte(1) << 48;
  if (n > 2) prefix |= byte(2) << 40;
  return prefix;
}
std::uint64_t order_prefix(const std::string& token) {
  return order_prefix(std::string_view(token));
}
std::uint64_t order_prefix(long long id) {
  return static_cast<std::uint64_t>(id) ^ (std::uint64_t(1) << 63);
}

// Visits the distinct tokens of a list in ascending order, each with the
// position of its first occurrence and the number of times it occurs.
// Sorting positions costs less than building a counting map for lists as
// short as documents and queries. The sort compares prefix numbers only;
// tokens are compared in full only within a run of equal prefixes, which is
// mostly one token's occurrences (whose first position is the least of the
// run's).
template <typename Token, typename Visit>
void for_each_distinct_in_order(const std::vector<Token>& tokens, Visit visit) {
  struct Key {
    std::uint64_t prefix;
    std::uint64_t position;
  };
  // The keys of a list of up to kOnStack tokens (most documents and every
  // query) need no allocation; every key is written before it is read.
  constexpr std::size_t kOnStack = 128;
  const std::size_t size = tokens.size();
  Key on_stack[kOnStack];
  std::unique_ptr<Key[]> on_heap(size > kOnStack ? new Key[size] : nullptr);
  Key* const order = size > kOnStack ? on_heap.get() : on_stack;
  for (std::size_t i = 0; i < size; ++i) order[i] = Key{order_prefix(tokens[i]), i};
  std::sort(order, order + size, [](const Key& a, const Key& b) { return a.prefix < b.prefix; });
  const auto token = [&tokens](const Key& key) -> const Token& { return tokens[key.position]; };
  // Visits the groups of equal tokens of a range sorted by token, then by
  // position.
  const auto visit_groups = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      std::size_t end = from + 1;
      while (end < to && same_token(token(order[end]), token(order[from]))) ++end;
      visit(static_cast<std::size_t>(order[from].position), static_cast<int>(end - from));
      from = end;
    }
  };
  for (std::size_t run = 0; run < size;) {
    std::size_t end = run + 1;
    bool one_token = true;
    std::uint64_t first = order[run].position;
    for (; end < size && order[end].prefix == order[run].prefix; ++end) {
      one_token = one_token && same_token(token(order[end]), token(order[run]));
      first = std::min(first, order[end].position);
    }
    if (one_token) {
      visit(static_cast<std::size_t>(first), static_cast<int>(end - run));
    } else {
      // Different tokens that share their first eight bytes (or differ
      // only in trailing zero bytes): ordered in full, each token's
      // occurrences still by position.
      std::sort(order + run, order + end, [&token](const Key& a, const Key& b) {
        const int order_of_tokens = three_way(token(a), token(b));
        return order_of_tokens < 0 || (order_of_tokens == 0 && a.position < b.position);
      });
      visit_groups(run, end);
    }
    run = end;
  }
}

// The ordered map of a sparse vector given by input positions.
template <typename Token>
std::map<Token, double> by_token(const std::vector<Token>& tokens,
                                const BM25::PositionWeights& weights) {
  std::map<Token, double> by_token;
  for (const auto& [position, weight] : weights) {
    by_token.emplace_hint(by_token.end(), tokens[position], weight);
  }
  return by_token;
}

// The values of a model text, checked and ready to be taken over.
struct ModelText {
  double b = 0.0;
  double k1 = 0.0;
  int doc_count = 0;
  double doc_length_average = 0.0;
  long long doc_length_total = 0;
  std::vector<std::pair<std::string, int>> token_frequency;
};

bool fits_int(std::int64_t value) {
  return value >= std::numeric_limits<int>::min() && value <= kMaxCount;
}

const json::JSON* find_member(const json::JSON& root, const std::string& name) {
  if (root.JSONType() != json::JSON::Class::Object || !root.hasKey(name)) return nullptr;
  return &root.at(name);
}

int count_member(const json::JSON* member, const char* error) {
  bool ok = false;
  const std::int64_t count = member == nullptr ? 0 : member->ToInt(ok);
  if (!ok || !fits_int(count)) throw std::runtime_error(error);
  return static_cast<int>(count);
}

// A parameter or average that is not finite would make every weight NaN, and
// dump could not write it back: such a member is refused like a missing one.
double float_member(const json::JSON* member, const char* error) {
  bool ok = false;
  const double value = member == nullptr ? 0.0 : member->ToFloat(ok);
  if (!ok || !std::isfinite(value)) throw std::runtime_error(error);
  return value;
}

// Reads and checks a model text in the order the members are taken over:
// the token table, then the count, the average, b and k1. A missing table
// is no error; it leaves the model's own table as it is.
ModelText parse_model_text(const std::string& json_data) {
  const json::JSON root = json::JSON::Load(json_data);
  ModelText model;
  if (const json::JSON* table = find_member(root, "_doc_token_frequency");
      table != nullptr && table->JSONType() == json::JSON::Class::Object) {
    model.token_frequency.reserve(static_cast<std::size_t>(table->size()));
    for (const auto& [token, count] : table->ObjectRange()) {
      model.token_frequency.emplace_back(token,
                                         count_member(&count, "load doc_token_frequency failed"));
    }
  }
  model.doc_count = count_member(find_member(root, "_doc_count"), "load doc_count failed");
  model.doc_length_average =
      float_member(find_member(root, "_doc_length_average"), "load doc_length_average failed");
  model.b = float_member(find_member(root, "_b"), "load b failed");
  model.k1 = float_member(find_member(root, "_k1"), "load k1 failed");

  // The file keeps no length total; count x average restores it, so that
  // training goes on from the loaded corpus.
  const double total = std::round(model.doc_count * model.doc_length_average);
  constexpr double kTotalLimit = 9223372036854775808.0;  // 2^63
  if (!(total >= -kTotalLimit && total < kTotalLimit)) {
    throw std::runtime_error("load doc_length_average failed");
  }
  model.doc_length_total = static_cast<long long>(total);
  return model;
}

// Writes the whole text, then flushes it to the disk; false on any failure.
bool write_fully(int fd, const std::string& text) {
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void fail_to_open() {
  throw std::runtime_error("Failed to dump: Unable to open file");
}
[[noreturn]] void FailToWrite() {
  throw std::runtime_error("Failed to dump: Unable to write file");
}

// Devices and pipes are written in place: renaming over them would replace
// the node itself.
void write_in_place(const std::string& filename, const std::string& text) {
  const int fd = ::open(filename.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fail_to_open();
  const bool written = write_fully(fd, text);
  if (::close(fd) != 0 || !written) FailToWrite();
}

// The file a path names once its symbolic links are followed: dump writes
// there, so that a link stays a link and the file it points to gets the
// model. A link may point to a file that does not exist yet. Too many hops
// (a loop) leave the path as it is, and opening it then fails.
std::string follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat node;
    if (::lstat(path.c_str(), &node) != 0 || !S_ISLNK(node.st_mode)) return path;
    std::string target(static_cast<std::size_t>(node.st_size > 0 ? node.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (target.empty() || target[0] == '/' || slash == std::string::npos) {
      path = target;
    } else {
      path = path.substr(0, slash + 1) + target;
    }
  }
  return path;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A short name for a temporary file in dir: the target's own name may
// already be as long as the file system allows.
std::string temporary_name(const std::string& dir, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, "/.vivividodor-%ld-%u-%u.tmp", static_cast<long>(::getpid()),
                counter.fetch_add(1), attempt);
  return dir + name;
}

// An unnamed file in dir where the file system has them, so that nothing is
// left behind if the process dies while writing; otherwise a named one, in
// *named. Either is created with the mode 0666 less the umask, as any new
// file would be, without touching the process's umask.
int create_temporary(const std::string& dir, std::string* named) {
#ifdef O_TMPFILE
  // Linking it into place goes through /proc.
  if (::access("/proc/self/fd", X_OK) == 0) {
    const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (unnamed >= 0) return unnamed;
    // These say the file system or kernel has no unnamed files; anything
    // else (no such directory, no permission) fails the named way too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  }
#endif
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    *named = temporary_name(dir, attempt);
    const int fd = ::open(named->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives the unnamed file fd a name in dir, then moves it over target. The
// name exists only between the two calls.
bool link_into_place(int fd, const std::string& dir, const std::string& target) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporary_name(dir, attempt);
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (std::rename(name.c_str(), target.c_str()) == 0) return true;
    const int error = errno;
    ::unlink(name.c_str());
    errno = error;
    return false;
  }
  return false;
}

// A regular file (or a new one) is replaced through a temporary file beside
// it, so that a failed write never costs the model that was there before.
// An existing file keeps its permission bits (and, where allowed, owner).
void replace_file(const std::string& filename, const std::string& text,
                 const struct stat* existing) {
  const std::string dir = directory_of(filename);
  std::string named;
  const int fd = create_temporary(dir, &named);
  if (fd < 0) fail_to_open();
  if (existing != nullptr) {
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd, existing->st_uid, existing->st_gid);
    }
  }
  bool written = (existing == nullptr || ::fchmod(fd, existing->st_mode & 07777) == 0) &&
                 write_fully(fd, text) && ::fsync(fd) == 0;
  bool placed = false;
  int place_error = 0;
  if (written) {
    placed = named.empty() ? link_into_place(fd, dir, filename)
                           : std::rename(named.c_str(), filename.c_str()) == 0;
    place_error = placed ? 0 : errno;
  }
  written = ::close(fd) == 0 && written;
  if (!written || !placed) {
    if (!named.empty()) ::unlink(named.c_str());
    // The name itself cannot be had (too long, not permitted): the file
    // could not be opened, as the message of an open() failure says.
    if (written && (place_error == ENAMETOOLONG || place_error == EACCES || place_error == EPERM ||
                    place_error == EROFS || place_error == ENOTDIR || place_error == EISDIR ||
                    place_error == ELOOP)) {
      fail_to_open();
    }
    FailToWrite();
  }
}

}  // namespace

BM25::BM25(double b, double k1)
    : _b(b), _k1(k1), _doc_count(0), _doc_length_total(0), _doc_length_average(0.0) {}

BM25::~BM25() = default;

void BM25::train(const std::vector<std::string>& corpus) {
  if (corpus.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  _train(corpus);
}

void BM25::train(const std::vector<long long>& corpus) {
  if (corpus.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  _train(corpus);
}

void BM25::train(const std::vector<std::vector<long long>>& corpus) {
  if (corpus.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  for (const auto& document : corpus) _train(document);
}

void BM25::_train(const std::vector<std::string>& corpus) {
  if (corpus.empty()) return;
  _add_document(corpus);
}

void BM25::_train(const std::vector<long long>& corpus) {
  if (corpus.empty()) return;
  _add_document(corpus);
}

// Merges one document into the statistics, one table update per token. A
// document that would overflow a counter is refused and its partial update
// undone, so the statistics stay as they were.
template <typename Token>
void BM25::_add_document(const std::vector<Token>& corpus) {
  if (_doc_count == kMaxCount) {
    throw std::runtime_error("BM25 document count would exceed 2147483647");
  }
  if (_doc_length_total > kMaxTotal - static_cast<long long>(corpus.size())) {
    throw std::runtime_error("BM25 total document length would exceed the signed 64-bit range");
  }
  std::size_t new_keys = 0;
  const std::size_t counted = _doc_token_frequency.count_each(
      corpus.size(), [&corpus](std::size_t i) { return token_key(corpus[i]); }, kMaxCount,
      &new_keys);
  if (counted != corpus.size()) {
    for (std::size_t i = 0; i < counted; ++i) --*_doc_token_frequency.find(token_key(corpus[i]));
    _doc_token_frequency.erase_newest(new_keys);
    throw std::runtime_error("BM25 token frequency would exceed 2147483647");
  }
  _doc_count += 1;
  _doc_length_total += static_cast<long long>(corpus.size());
  _doc_length_average = static_cast<double>(_doc_length_total) / static_cast<double>(_doc_count);
}

void BM25::load(const std::string& json_data) {
  if (json_data.empty()) throw std::runtime_error("json data should not be empty");
  ModelText model = parse_model_text(json_data);
  for (const auto& [token, count] : model.token_frequency) {
    _doc_token_frequency.insert_or_assign(token, count);
  }
  _doc_count = model.doc_count;
  _doc_length_average = model.doc_length_average;
  _doc_length_total = model.doc_length_total;
  _b = model.b;
  _k1 = model.k1;
}

void BM25::dump(const std::string& filename) const {
  // "%f" writes such a value as "nan" or "inf", which load refuses: better no
  // file than one that cannot be read back.
  const struct {
    double value;
    const char* name;
  } floats[] = {{_b, "b"}, {_k1, "k1"}, {_doc_length_average, "doc_length_average"}};
  for (const auto& member : floats) {
    if (!std::isfinite(member.value)) {
      throw std::runtime_error(std::string("Failed to dump: ") + member.name +
                               " is not a finite number");
    }
  }

  json::JSON data;
  json::JSON& table = data["_doc_token_frequency"] = json::Object();
  for (const auto& [token, count] : _doc_token_frequency) table[std::string(token)] = count;
  data["_doc_count"] = _doc_count;
  data["_doc_length_average"] = _doc_length_average;
  data["_b"] = _b;
  data["_k1"] = _k1;
  std::ostringstream text;
  text << data;

  // The system reads a file name only up to a NUL byte: such a name would
  // write some other file.
  if (filename.find('\0') != std::string::npos) fail_to_open();
  const std::string path = follow_links(filename);
  struct stat target;
  if (::stat(path.c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode)) fail_to_open();
    if (!S_ISREG(target.st_mode)) return write_in_place(path, text.str());
    return replace_file(path, text.str(), &target);
  }
  replace_file(path, text.str(), nullptr);
}

double BM25::idf(const std::string& qi) const { return _idf(qi); }

double BM25::_idf(std::string_view qi) const {
  // N + 1 in 64 bits: a loaded count may already be the largest int.
  const double documents_plus_one = static_cast<double>(static_cast<long long>(_doc_count) + 1);
  const int* found = _doc_token_frequency.find(qi);
  const double occurrences = found == nullptr ? 1.0 : static_cast<double>(*found);
  return std::log(documents_plus_one / (occurrences + 0.5));
}

void BM25::_check_initialized() const {
  if (_doc_count == 0 || std::fabs(_doc_length_average) < 1e-9) {
    throw std::runtime_error("BM25 has not been initialized");
  }
}

// K = k1 * ((dl / avgdl) * b + (1 - b)), evaluated in that order.
double BM25::_length_factor(std::size_t length) const {
  const double dl = static_cast<double>(length);
  return ((dl / _doc_length_average) * _b + (1.0 - _b)) * _k1;
}

// Saturated term frequency c / (K + c) of every distinct token.
template <typename Token>
BM25::PositionWeights BM25::_document_weights(const std::vector<Token>& tokens) const {
  if (tokens.empty()) return {};
  _check_initialized();
  const double length_factor = _length_factor(tokens.size());
  // At most one entry per token: one allocation instead of a regrowth
  // chain, filled through a pointer (emplace_back is a call per entry, as
  // its regrowth path keeps it out of line).
  PositionWeights weights(tokens.size());
  auto* next = weights.data();
  for_each_distinct_in_order(tokens, [&](std::size_t position, int count) {
    const double c = static_cast<double>(count);
    *next++ = {position, c / (length_factor + c)};
  });
  weights.resize(static_cast<std::size_t>(next - weights.data()));
  return weights;
}

// The idf of every distinct token once, summed in ascending token order, then
// normalised to sum to one.
template <typename Token>
BM25::PositionWeights BM25::_query_weights(const std::vector<Token>& tokens) const {
  if (tokens.empty()) return {};
  _check_initialized();
  PositionWeights weights(tokens.size());
  auto* next = weights.data();
  double sum = 0.0;
  for_each_distinct_in_order(tokens, [&](std::size_t position, int) {
    const double weight = _idf(token_key(tokens[position]));
    sum += weight;
    *next++ = {position, weight};
  });
  weights.resize(static_cast<std::size_t>(next - weights.data()));
  for (auto& entry : weights) entry.second /= sum;
  return weights;
}

void BM25::train_views(const std::vector<std::string_view>& corpus) {
  if (corpus.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  _add_document(corpus);
}

BM25::PositionWeights BM25::encode_document_positions(
    const std::vector<std::string_view>& tokens) const {
  return _document_weights(tokens);
}

BM25::PositionWeights BM25::encode_query_positions(
    const std::vector<std::string_view>& tokens) const {
  return _query_weights(tokens);
}

BM25::PositionWeights BM25::encode_document_positions(const std::vector<long long>& tokens) const {
  return _document_weights(tokens);
}

BM25::PositionWeights BM25::encode_query_positions(const std::vector<long long>& tokens) const {
  return _query_weights(tokens);
}

std::map<std::string, double> BM25::encode_document(const std::vector<std::string>& tokens) const {
  return by_token(tokens, _document_weights(tokens));
}

std::map<long long, double> BM25::encode_document(const std::vector<long long>& tokens) const {
  return by_token(tokens, _document_weights(tokens));
}

std::map<std::string, double> BM25::encode_query(const std::vector<std::string>& tokens) const {
  return by_token(tokens, _query_weights(tokens));
}

std::map<long long, double> BM25::encode_query(const std::vector<long long>& tokens) const {
  return by_token(tokens, _query_weights(tokens));
}

}  // namespace vorda::typing::text
