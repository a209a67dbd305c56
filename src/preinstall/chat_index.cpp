// The chat index beside preinstall.json. The hook asks about one chat on every event; the
// snapshot can list many thousands of chats and files, and reading and checking all of it
// was most of the hook's work. The index answers with five small reads, and it is trusted
// only while the snapshot is the file it was made from.
//
// Layout (integers little-endian):
//   header, 64 bytes: "QVCHIDX1", the snapshot's size (u64), its modification time (i64,
//     nanoseconds since the epoch), the hashes of its first and last 4096 bytes (u64 each),
//     the number of buckets n (u32, at least 1), 0 (u32), the length of the entries (u64),
//     the hash of the 56 bytes before it (u64)
//   n bucket records of 8 bytes: where the bucket's entries end, counted from the start of
//     the entries (u32), and the hash of those entries' bytes, cut to 32 bits (u32)
//   the entries, bucket by bucket: tool length (u32), chat length (u32), tool, chat
// A chat is in bucket hash(tool, chat) mod n. The file is exactly as long as that says.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "platform/fs.h"
#include "preinstall/snapshot.h"

namespace quorvane::preinstall {
namespace {

constexpr std::string_view kMagic = "QVCHIDX1";
constexpr size_t kHeader = 64;
constexpr size_t kRecord = 8;
constexpr int64_t kEdge = 4096;  // the bytes at each end of the snapshot that are hashed
// A bucket holds a handful of chats; one larger than this is not ours.
constexpr uint64_t kMaxBucket = 1 << 20;

// FNV-1a: the index is read back only by this program on this machine.
struct Hash {
  uint64_t h = 1469598103934665603ULL;
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  }
};

uint64_t hashOf(std::string_view bytes) {
  Hash h;
  h.add(bytes);
  return h.h;
}

uint64_t keyHash(std::string_view tool, std::string_view chat) {
  Hash h;
  h.add(tool);
  h.add(std::string_view("\0", 1));
  h.add(chat);
  return h.h;
}

uint64_t get(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// What the index says of the snapshot it was made from.
struct Fingerprint {
  uint64_t size = 0;
  int64_t modified = 0;
  uint64_t head = 0;
  uint64_t tail = 0;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprintOf(std::string_view bytes, timefmt::Time modified) {
  Fingerprint f;
  f.size = bytes.size();
  f.modified = modified.time_since_epoch().count();
  size_t edge = std::min<size_t>(bytes.size(), kEdge);
  f.head = hashOf(bytes.substr(0, edge));
  f.tail = hashOf(bytes.substr(bytes.size() - edge));
  return f;
}

// Exactly n bytes at offset, or nothing.
std::optional<std::string> bytesAt(const platform::Reader& in, int64_t offset, size_t n) {
  std::string buf(n, '\0');
  if (!in.ReadExactly(offset, buf.data(), n)) return std::nullopt;
  return buf;
}

// The snapshot's fingerprint from its size, time and two edge reads; nothing when one of
// them fails (the snapshot is then read whole, which reports the failure as it should).
std::optional<Fingerprint> fingerprintOf(const platform::Reader& in) {
  auto size = in.Size();
  auto modified = in.ModTime();
  if (!size || !modified) return std::nullopt;
  Fingerprint f;
  f.size = static_cast<uint64_t>(*size);
  f.modified = modified->time_since_epoch().count();
  int64_t edge = std::min<int64_t>(*size, kEdge);
  auto head = bytesAt(in, 0, static_cast<size_t>(edge));
  if (!head) return std::nullopt;
  f.head = hashOf(*head);
  if (*size <= kEdge) {
    f.tail = f.head;
  } else {
    auto tail = bytesAt(in, *size - edge, static_cast<size_t>(edge));
    if (!tail) return std::nullopt;
    f.tail = hashOf(*tail);
  }
  return f;
}

std::string encode(const Index& idx, const Fingerprint& f) {
  std::vector<std::pair<std::string_view, std::string_view>> chats;
  idx.Each([&](std::string_view tool, std::string_view chat) { chats.emplace_back(tool, chat); });
  // About two chats a bucket.
  uint64_t n = chats.size() / 2 + 1;
  std::vector<std::string> buckets(n);
  for (const auto& [tool, chat] : chats) {
    std::string& b = buckets[keyHash(tool, chat) % n];
    put(b, tool.size(), 4);
    put(b, chat.size(), 4);
    b += tool;
    b += chat;
  }
  std::string table, entries;
  table.reserve(n * kRecord);
  for (const auto& b : buckets) {
    entries += b;
    put(table, entries.size(), 4);
    put(table, hashOf(b) & 0xFFFFFFFFu, 4);
  }
  std::string out(kMagic);
  put(out, f.size, 8);
  put(out, static_cast<uint64_t>(f.modified), 8);
  put(out, f.head, 8);
  put(out, f.tail, 8);
  put(out, n, 4);
  put(out, 0, 4);
  put(out, entries.size(), 8);
  put(out, hashOf(out), 8);
  return out + table + entries;
}

// Whether the index lists the chat; nothing when the index is missing, damaged or made
// from another snapshot than the one fingerprinted.
std::optional<bool> lookup(const std::string& path, const Fingerprint& f, std::string_view tool,
                           std::string_view chat) {
  if (tool.size() > 0xFFFFFFFFu || chat.size() > 0xFFFFFFFFu) return std::nullopt;
  auto in = platform::Reader::Open(path);
  if (!in) return std::nullopt;
  auto size = in->Size();
  auto header = bytesAt(*in, 0, kHeader);
  if (!size || !header) return std::nullopt;
  const char* h = header->data();
  if (std::string_view(h, kMagic.size()) != kMagic) return std::nullopt;
  if (get(h + 56, 8) != hashOf(std::string_view(h, 56))) return std::nullopt;
  Fingerprint made{get(h + 8, 8), static_cast<int64_t>(get(h + 16, 8)), get(h + 24, 8), get(h + 32, 8)};
  if (!(made == f)) return std::nullopt;
  uint64_t n = get(h + 40, 4);
  uint64_t length = get(h + 48, 8);
  if (n == 0 || length > static_cast<uint64_t>(*size) ||
      static_cast<uint64_t>(*size) != kHeader + n * kRecord + length) {
    return std::nullopt;
  }
  uint64_t b = keyHash(tool, chat) % n;
  // The record before the bucket's own says where the bucket starts.
  int64_t at = static_cast<int64_t>(kHeader + (b == 0 ? 0 : (b - 1) * kRecord));
  auto records = bytesAt(*in, at, b == 0 ? kRecord : 2 * kRecord);
  if (!records) return std::nullopt;
  const char* r = records->data() + (b == 0 ? 0 : kRecord);
  uint64_t start = b == 0 ? 0 : get(records->data(), 4);
  uint64_t end = get(r, 4);
  if (start > end || end > length || end - start > kMaxBucket) return std::nullopt;
  auto bucket = bytesAt(*in, static_cast<int64_t>(kHeader + n * kRecord + start), end - start);
  if (!bucket || (hashOf(*bucket) & 0xFFFFFFFFu) != get(r + 4, 4)) return std::nullopt;
  std::string_view rest = *bucket;
  while (!rest.empty()) {
    if (rest.size() < 8) return std::nullopt;
    uint64_t tl = get(rest.data(), 4);
    uint64_t cl = get(rest.data() + 4, 4);
    rest.remove_prefix(8);
    if (tl > rest.size() || cl > rest.size() - tl) return std::nullopt;
    if (rest.substr(0, tl) == tool && rest.substr(tl, cl) == chat) return true;
    rest.remove_prefix(tl + cl);
  }
  return false;
}

// The snapshot read whole through in, and the index for what was read (empty when the
// read cannot be fingerprinted). The fingerprint's time is taken before the read: a change
// during the read leaves a later time on the file, which the index then does not match.
Result<Index> rebuild(const platform::Reader& in, const std::string& snapshot, std::string* encoded) {
  auto modified = in.ModTime();
  std::shared_ptr<const std::string> bytes;
  auto idx = LoadIndexFrom(in, snapshot, &bytes);
  if (!idx) return idx;
  auto size = in.Size();
  if (modified && size && static_cast<uint64_t>(*size) == bytes->size()) {
    *encoded = encode(*idx, fingerprintOf(*bytes, *modified));
  }
  return idx;
}

}  // namespace

std::string ChatIndexPath(const std::string& snapshot) {
  std::string_view base = snapshot;
  if (text::EndsWith(base, ".json")) base.remove_suffix(5);
  return std::string(base) + ".index";
}

Status WriteChatIndex(const std::string& snapshot) {
  auto in = platform::Reader::Open(snapshot);
  if (!in) return std::unexpected(in.error());
  std::string encoded;
  if (auto idx = rebuild(*in, snapshot, &encoded); !idx) return std::unexpected(idx.error());
  if (encoded.empty()) return Fail("chat index: " + snapshot + " changed while it was read");
  // Compared whole, so a damaged bucket anywhere is mended too.
  std::string path = ChatIndexPath(snapshot);
  if (auto old = platform::ReadFile(path); old && *old == encoded) return Ok();
  return platform::WriteAtomic(path, encoded, platform::Durability::kCached);
}

Result<bool> Listed(const std::string& snapshot, std::string_view tool, std::string_view chat) {
  auto in = platform::Reader::Open(snapshot);
  if (!in) return std::unexpected(in.error());
  if (auto f = fingerprintOf(*in)) {
    if (auto hit = lookup(ChatIndexPath(snapshot), *f, tool, chat)) return *hit;
  }
  // Missing, damaged or stale: the snapshot decides, and the index is made anew where this
  // process may write (the hook often may not; the helper and the set-up may).
  std::string encoded;
  auto idx = rebuild(*in, snapshot, &encoded);
  if (!idx) return std::unexpected(idx.error());
  if (!encoded.empty()) (void)platform::WriteAtomic(ChatIndexPath(snapshot), encoded, platform::Durability::kCached);
  return idx->Has(tool, chat);
}

}  // namespace quorvane::preinstall
