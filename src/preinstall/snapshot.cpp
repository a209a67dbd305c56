#include "preinstall/snapshot.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace quorvane::preinstall {
namespace {

constexpr int64_t kChunk = 65536;

void walkDir(const fs::path& dir, std::vector<std::string>& dirs, const WalkFn& fn) {
  struct Entry {
    std::string name;
    fs::path path;
    bool is_dir;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Entries read before an error are still visited; the rest of the folder is skipped.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // Links are not followed into folders, so a link loop cannot trap the walk.
    bool is_dir = it->symlink_status(sec).type() == fs::file_type::directory;
    entries.push_back({Utf8(it->path().filename()), it->path(), is_dir});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    if (e.is_dir) {
      dirs.push_back(e.name);
      walkDir(e.path, dirs, fn);
      dirs.pop_back();
    } else {
      fn(Utf8(e.path), e.name, dirs);
    }
  }
}

void addFile(Snapshot& s, const std::string& path, const std::string& name) {
  std::error_code ec;
  auto size = fs::file_size(FsPath(path), ec);
  if (ec) return;
  auto value = static_cast<int64_t>(size);
  if (text::EndsWith(name, ".jsonl")) value = LastLineEnd(path, value);
  s.Files[path] = value;
}

void unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

fs::path below(const std::string& home, std::initializer_list<const char*> elems) {
  fs::path p = FsPath(home);
  p.make_preferred();
  for (const char* e : elems) p /= e;
  return p;
}

// Claude Code: <project>/<chat>.jsonl; every file below projects is recorded.
void walkClaude(Snapshot& s, const std::string& home, std::vector<std::string>& ids) {
  Walk(Utf8(below(home, {".claude", "projects"})),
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
    Walk(Utf8(below(home, {".codex", sub})),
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
  Walk(Utf8(below(home, {".cursor", "projects"})),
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
  std::error_code ec;
  fs::path root = FsPath(folder);
  if (!fs::is_directory(root, ec)) return;
  std::vector<std::string> dirs;
  walkDir(root, dirs, fn);
}

int64_t LastLineEnd(const std::string& path, int64_t size) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return 0;
  std::vector<char> buf(kChunk);
  int64_t end = size;
  while (end > 0) {
    int64_t start = std::max<int64_t>(end - kChunk, 0);
    in.clear();
    in.seekg(start);
    in.read(buf.data(), end - start);
    auto got = static_cast<int64_t>(in.gcount());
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
  // A name of this process's own, so two snapshots written at once cannot mix their bytes.
  std::string tmp = path + "." + std::to_string(platform::CurrentPid()) + ".tmp";
  if (auto st = platform::WriteFile(tmp, Encode(*this)); !st) {
    (void)platform::RemoveFile(tmp);
    return st;
  }
  if (auto st = platform::RenameReplace(tmp, path); !st) {
    (void)platform::RemoveFile(tmp);
    return st;
  }
  return Ok();
}

bool Index::Has(std::string_view tool, std::string_view chat) const {
  auto it = chats_.find(tool);
  if (it == chats_.end()) return false;
  return std::binary_search(it->second.begin(), it->second.end(), chat);
}

}  // namespace quorvane::preinstall
