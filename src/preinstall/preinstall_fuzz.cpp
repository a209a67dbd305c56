// libFuzzer target over preinstall.json and the chat index beside it, both in a folder the
// developer can write. First byte 0: the input is the snapshot; 1: the input is the index
// of a fixed snapshot, with its fingerprint and checksums made to match, so the fuzzer gets
// past them to the table and the buckets.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "testing/fuzz_folder.h"
#include "preinstall/snapshot.h"

namespace {

using namespace quorvane;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string base;

void write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The index's own checksum (FNV-1a), recomputed here to patch fuzzed indexes.
uint64_t fnv(std::string_view bytes) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}
uint64_t get(const std::string& s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
void put(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

using Chats = std::set<std::pair<std::string, std::string>>;

Chats chatsOf(const preinstall::Snapshot& s) {
  Chats out;
  for (const auto& [tool, ids] : s.Chats)
    for (const auto& id : ids) out.emplace(tool, id);
  return out;
}

void snapshot(std::string_view bytes) {
  const std::string path = base + "/preinstall.json";
  std::filesystem::remove(preinstall::ChatIndexPath(path));
  write(path, bytes);
  auto s = preinstall::Load(path);
  auto idx = preinstall::LoadIndex(path);
  // LoadIndex fails exactly when Load fails, and lists the same chats.
  check(s.has_value() == idx.has_value());
  if (!s) {
    check(!preinstall::Listed(path, "claude", "a").has_value());
    return;
  }
  Chats listed;
  idx->Each([&](std::string_view tool, std::string_view chat) { listed.emplace(tool, chat); });
  const Chats chats = chatsOf(*s);
  check(listed == chats);
  // Without an index, then through the one the first call wrote: the same answers.
  int asked = 0;
  for (const auto& [tool, chat] : chats) {
    if (++asked > 8) break;
    for (int pass = 0; pass < 2; ++pass) {
      auto hit = preinstall::Listed(path, tool, chat);
      check(hit.has_value() && *hit);
    }
  }
  auto miss = preinstall::Listed(path, "claude", "not-a-listed-chat");
  check(miss.has_value() && *miss == chats.contains({"claude", "not-a-listed-chat"}));
  // What it decoded saves and loads back the same.
  const std::string again = base + "/again.json";
  write(again, preinstall::Encode(*s));
  auto t = preinstall::Load(again);
  check(t.has_value());
  check(t->CreatedAt == s->CreatedAt && t->Files == s->Files && chatsOf(*t) == chats);
}

void index(std::string_view bytes) {
  static const std::string snap = [] {
    std::string path = base + "/fixed.json";
    write(path, R"({"created_at":"2026-12-18T17:05:35.606Z","chats":{"claude":["6a5bd2a3-6e3f-4c86-bb05-3f10b271c85b","c8"],)"
                R"("codex":["01a28943-73b3-7181-aec8-004648dcaf44"]},"files":{}})");
    return path;
  }();
  static const std::string fixedBytes = [] {
    std::ifstream in(snap, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const auto when = std::filesystem::file_time_type(std::chrono::seconds(1766077535));
  std::filesystem::last_write_time(snap, when);
  std::string idx(bytes);
  if (idx.size() >= 64) {
    // The fingerprint of the snapshot and the header's checksum as the program makes them.
    auto mtime = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(snap));
    put(idx, 8, fixedBytes.size(), 8);
    put(idx, 16, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()), 8);
    put(idx, 24, fnv(fixedBytes), 8);
    put(idx, 32, fnv(fixedBytes), 8);
    put(idx, 56, fnv(std::string_view(idx).substr(0, 56)), 8);
    // Each bucket's checksum where its record and entries are within the file.
    uint64_t n = get(idx, 40, 4), length = get(idx, 48, 8);
    if (n > 0 && n < 4096 && idx.size() >= 64 + n * 8) {
      uint64_t start = 0;
      for (uint64_t b = 0; b < n; ++b) {
        size_t rec = 64 + b * 8;
        uint64_t end = get(idx, rec, 4);
        size_t from = 64 + n * 8;
        if (start <= end && end <= length && from + end <= idx.size())
          put(idx, rec + 4, fnv(std::string_view(idx).substr(from + start, end - start)) & 0xFFFFFFFFu, 4);
        start = end;
      }
    }
  }
  write(preinstall::ChatIndexPath(snap), idx);
  std::filesystem::last_write_time(snap, when);
  for (auto [tool, chat] : {std::pair<const char*, const char*>{"claude", "c8"}, {"codex", "01a28943-73b3-7181-aec8-004648dcaf44"},
                            {"claude", "zz"}, {"", ""}}) {
    auto hit = preinstall::Listed(snap, tool, chat);
    check(hit.has_value());
    // The call may have written a fresh index: put the fuzzed one back.
    write(preinstall::ChatIndexPath(snap), idx);
    std::filesystem::last_write_time(snap, when);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base = quorvane::testing::MakeFuzzFolder("preinstall", {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) snapshot(input);
  else index(input);
  return 0;
}
