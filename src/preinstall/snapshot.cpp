#include "preinstall/snapshot.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quorvane::preinstall {
namespace {

constexpr int64_t kChunk = 65536;
// The separator Take records paths with (the system's own).
constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// Depth first in lexical order. A link, junction or other reparse point is never entered
// (a loop link would repeat the tree for ever, a link out of the tools' folders would record
// someone else's files); it is handed over as a file, which addFile records only when it
// names a regular file.
void walkDir(const std::string& dir, std::vector<std::string>& dirs, const WalkFn& fn) {
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  std::sort(entries->begin(), entries->end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    std::string path = dir + kSeparator + e.name;
    if (e.kind == platform::EntryKind::kDir) {
      dirs.push_back(e.name);
      walkDir(path, dirs, fn);
      dirs.pop_back();
    } else {
      fn(path, e.name, dirs);
    }
  }
}

void addFile(Snapshot& s, const std::string& path, const std::string& name) {
  auto size = platform::FileSize(path);
  if (!size) return;
  int64_t value = *size;
  if (text::EndsWith(name, ".jsonl")) value = LastLineEnd(path, value);
  s.Files[path] = value;
}

void unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::string below(const std::string& home, std::initializer_list<const char*> elems) {
  std::filesystem::path p = FsPath(home);
  p.make_preferred();
  for (const char* e : elems) p /= e;
  return Utf8(p);
}

// Claude Code: <project>/<chat>.jsonl; every file below projects is recorded.
void walkClaude(Snapshot& s, const std::string& home, std::vector<std::string>& ids) {
  Walk(below(home, {".claude", "projects"}),
       [&](const std::string& path, const std::string& name, std::span<const std::string> dirs) {
         addFile(s, path, name);
         if (dirs.size() == 1 && text::EndsWith(name, ".jsonl") && !text::StartsWith(name, ".")) {
           ids.push_back(name.substr(0, name.size() - 6));
         }
       });
}

// Codex: rollout-<time>-<id><ending>; the id is the last 36 characters of the stem.
void walkCodex(Snapshot& s, const std::string& home, std::vector<std::string>& ids) {
  static constexpr std::array<std::string_view, 3> kEndings{".jsonl.zst", ".jsonl", ".zst"};
  for (const char* sub : {"sessions", "archived_sessions"}) {
    Walk(below(home, {".codex", sub}),
         [&](const std::string& path, const std::string& name, std::span<const std::string>) {
           if (!text::StartsWith(name, "rollout-")) return;
           for (std::string_view ending : kEndings) {
             if (!text::EndsWith(name, ending)) continue;
             size_t stem = name.size() - ending.size();
             if (stem <= 35) return;
             addFile(s, path, name);
             ids.push_back(name.substr(stem - 36, 36));
             return;
           }
         });
  }
}

// Cursor: agent-transcripts/<chat>/<file> and agent-transcripts/<chat>/subagents/<file>.
void walkCursor(Snapshot& s, const std::string& home, std::vector<std::string>& ids) {
  Walk(below(home, {".cursor", "projects"}),
       [&](const std::string& path, const std::string& name, std::span<const std::string> dirs) {
         if (dirs.empty()) return;
         size_t holder = dirs.size() - 1;
         if (dirs[holder] == "subagents") {
           if (holder == 0) return;
           --holder;
         }
         if (holder == 0 || dirs[holder - 1] != "agent-transcripts") return;
         addFile(s, path, name);
         ids.push_back(dirs[holder]);
       });
}

}  // namespace

void Walk(const std::string& folder, const WalkFn& fn) {
  std::vector<std::string> dirs;
  std::string root = folder;
  while (root.size() > 1 && (root.back() == '/' || root.back() == kSeparator)) root.pop_back();
  walkDir(root, dirs, fn);
}

int64_t LastLineEnd(const std::string& path, int64_t size) {
  auto in = platform::Reader::Open(path);
  if (!in) return 0;
  std::vector<char> buf(kChunk);
  int64_t end = size;
  while (end > 0) {
    int64_t start = std::max<int64_t>(end - kChunk, 0);
    // One chunk may take more than one read.
    int64_t got = 0;
    while (start + got < end) {
      auto n = in->ReadSome(start + got, buf.data() + got, static_cast<size_t>(end - start - got));
      if (!n || *n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    if (got <= 0) return 0;
    for (int64_t i = got - 1; i >= 0; --i) {
      if (buf[static_cast<size_t>(i)] == '\n') return start + i + 1;
    }
    end = start;
  }
  return 0;
}

Snapshot Take(const std::string& home) {
  Snapshot s;
  s.CreatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<std::string> claude, codex, cursor;
  walkClaude(s, home, claude);
  walkCodex(s, home, codex);
  walkCursor(s, home, cursor);
  for (auto [tool, ids] : {std::pair{"claude", &claude}, {"codex", &codex}, {"cursor", &cursor}}) {
    if (ids->empty()) continue;
    unique(*ids);
    s.Chats[tool] = std::move(*ids);
  }
  return s;
}

std::string Encode(const Snapshot& s) {
  // Members are appended directly: the maps are already in ascending key order.
  json::Object chats;
  chats.reserve(s.Chats.size());
  for (const auto& [tool, ids] : s.Chats) chats.emplace_back(tool, json::Value::FromList(ids));
  json::Object files;
  files.reserve(s.Files.size());
  for (const auto& [path, offset] : s.Files) files.emplace_back(path, json::Value(static_cast<long long>(offset)));
  json::Object doc;
  doc.emplace_back("created_at", timefmt::RFC3339(s.CreatedAt));
  doc.emplace_back("chats", json::Value(std::move(chats)));
  doc.emplace_back("files", json::Value(std::move(files)));
  return json::Write(json::Value(std::move(doc)), json::Layout::kIndented);
}

Status Snapshot::Save(const std::string& path) const {
  // A name of this process's own, so two snapshots written at once cannot mix their bytes;
  // on the disk before it takes the name, since it is taken only once.
  if (auto st = platform::WriteAtomic(path, Encode(*this), platform::Durability::kFlushed); !st) return st;
  // From the file as it now is on the disk, which is what its readers check it against.
  (void)WriteChatIndex(path);
  return Ok();
}

bool Index::Has(std::string_view tool, std::string_view chat) const {
  auto it = chats_.find(tool);
  if (it == chats_.end()) return false;
  return std::binary_search(it->second.begin(), it->second.end(), chat);
}

void Index::Each(const std::function<void(std::string_view tool, std::string_view chat)>& fn) const {
  for (const auto& [tool, ids] : chats_) {
    for (std::string_view id : ids) fn(tool, id);
  }
}

}  // namespace quorvane::preinstall
