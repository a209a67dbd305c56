#include "wrapper/files.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace quorvane::wrapper {

namespace {

// The folder part of a "/"- or "\"-separated path; empty when it has none.
std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return "";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

Status makeFolderOf(const std::string& path) {
  std::string dir = folderOf(path);
  if (dir.empty()) return Ok();
  return platform::MakeDirs(dir);
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Status WriteAtomic(const std::string& path, std::string_view bytes, Durability durability) {
  if (auto s = makeFolderOf(path); !s) return s;
  // The temporary is unique per process, so concurrent writers never share one.
  return platform::WriteAtomic(path, bytes, durability);
}

Status AppendFile(const std::string& path, std::string_view bytes) {
  if (auto s = makeFolderOf(path); !s) return s;
  return platform::AppendOnce(path, bytes);
}

Status AppendOwn(const std::string& root, const std::string& rel, std::string_view bytes) {
  return platform::AppendOwn(root, rel, bytes);
}

Status WriteOwn(const std::string& root, const std::string& rel, std::string_view bytes, Durability durability) {
  return platform::ReplaceOwn(root, rel, bytes, durability);
}

std::string LogLine(std::string_view message) {
  std::string line = platform::LocalStamp() + " ";
  line.reserve(line.size() + message.size() + 1);
  for (unsigned char c : message) {
    if (c >= 0x20 && c != 0x7F) {
      line += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        line += "\\x";
        line += kHex[c >> 4];
        line += kHex[c & 0xF];
      }
    }
  }
  line += '\n';
  return line;
}

Status AppendLog(const std::string& root, const std::string& rel, std::string_view message) {
  std::string line = LogLine(message);
  auto s = platform::AppendOwn(root, rel, line);
  if (s || !(s.error().Is(platform::kNotOurs) || s.error().Is(platform::kLinked))) return s;
  // Every account runs the hook and the drain: one whose log name another account took (or
  // planted a link at) keeps a log of its own beside it, rotated with the others (*.log).
  std::string stem = rel.ends_with(".log") ? rel.substr(0, rel.size() - 4) : rel;
  std::string account = platform::AccountId();
  for (char& c : account)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  return platform::AppendOwn(root, stem + "." + account + ".log", line);
}

namespace {

// A copy of from under the new name to (made exclusively), executable where that exists.
Status copyProgram(const std::string& from, const std::string& to) {
  auto bytes = platform::ReadFile(from);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto s = platform::CreateExclusive(to, *bytes); !s) return s;
  std::error_code ec;
  std::filesystem::permissions(FsPath(to), std::filesystem::perms(0755), ec);
  return Ok();
}

}  // namespace

Status Replace(const std::string& current, const std::string& next, const std::string& old,
               const Renamer& rename) {
  if (!platform::Exists(next)) return Fail(next + ": not there");
  (void)platform::RemoveFile(old);
  if (auto s = copyProgram(current, old); !s) return Fail(old, s.error());
  if (rename(next, current)) return Ok();
  // A running program on Windows may take another name but not be replaced under its own.
  const std::string aside = current + ".retired";
  (void)platform::RemoveFile(aside);
  if (auto s = rename(current, aside); !s) return s;
  auto in = rename(next, current);
  if (in) {
    (void)platform::RemoveFile(aside);  // fails while it runs; the next swap tries again
    return Ok();
  }
  if (rename(aside, current)) return in;
  // The name must hold a program: the copy made first.
  if (auto s = copyProgram(old, current); !s)
    return Fail(in.error().message() + "; putting " + current + " back failed too: " + s.error().message());
  return in;
}

bool processRunning(long long pid) { return platform::ProcessRunning(pid); }

Result<long long> startDetached(const std::string& program, const std::vector<std::string>& args,
                                platform::Reaping reaping) {
  return platform::StartDetached(program, args, reaping);
}

bool ownerRunning(std::string_view content) {
  std::string_view digits = trimSpace(content);
  long long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // An owner that cannot be told is respected until the lock is stale by age.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid < 1) return true;
  return processRunning(pid);
}

Lock TryLock(const std::string& path) {
  Lock none{false, [] {}, path};
  if (!makeFolderOf(path)) return none;
  const std::string pid = std::to_string(platform::CurrentPid());
  auto stale = [](const platform::FileView& v) {
    bool young = platform::Now() - v.modified < std::chrono::seconds(kLockStaleSeconds);
    return !(young && ownerRunning(v.content));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (platform::CreateExclusive(path, pid)) {
      return Lock{true, [path, pid] {
                    // A removal refused for a moment (others judging the file hold their turn)
                    // is tried again: a lock left behind holds everyone off until it is stale,
                    // and a reused process id can make it look live all that time.
                    for (int i = 0; i < 50; ++i) {
                      auto r = platform::RemoveIf(path, [&](const platform::FileView& v) { return v.content == pid; });
                      if (r != platform::Removal::kFailed) break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                  },
                  path};
    }
    // Vanished, unreadable or live: someone else is at work.
    if (platform::RemoveIf(path, stale) != platform::Removal::kRemoved) return none;
  }
  return none;
}

Lock TryLockOwn(const std::string& root, const std::string& rel) {
  const std::string path = root + "/" + rel;
  Lock none{false, [] {}, path};
  const std::string pid = std::to_string(platform::CurrentPid());
  auto stale = [](const platform::FileView& v) {
    bool young = platform::Now() - v.modified < std::chrono::seconds(kLockStaleSeconds);
    return !(young && ownerRunning(v.content));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto made = platform::CreateOwn(root, rel, pid);
    if (made) {
      auto ours = [pid](const platform::FileView& v) { return v.content == pid; };
      return Lock{true,
                  [root, rel, ours] {
                    for (int i = 0; i < 50; ++i) {  // as TryLock's release
                      if (platform::RemoveOwnIf(root, rel, ours) != platform::Removal::kFailed) break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                  },
                  path};
    }
    if (!made.error().Is(platform::kExists)) return none;
    // Another account's lock, stale or not, is never ours to break (RemoveOwnIf judges none).
    if (platform::RemoveOwnIf(root, rel, stale) != platform::Removal::kRemoved) return none;
  }
  return none;
}

Status RefreshLockOwn(const std::string& root, const std::string& rel) {
  auto content = platform::ReadOwn(root, rel, 64);
  if (!content) return std::unexpected(content.error());
  if (*content != std::to_string(platform::CurrentPid())) return Fail("lock " + root + "/" + rel, kLockLost);
  return platform::TouchOwn(root, rel, platform::Now());
}

const Error kLockLost{"held by another process"};

Status RefreshLock(const std::string& path) {
  auto reader = platform::Reader::Open(path);
  if (!reader) return std::unexpected(reader.error());
  char buf[32];
  auto got = reader->ReadSome(0, buf, sizeof buf);
  if (!got) return std::unexpected(got.error());
  if (std::string_view(buf, *got) != std::to_string(platform::CurrentPid())) {
    return Fail("lock " + path, kLockLost);
  }
  return platform::SetFileTimes(path, platform::Now());
}

}  // namespace quorvane::wrapper
