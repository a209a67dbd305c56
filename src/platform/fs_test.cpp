#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "base/path.h"
#include "platform/careful.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "testing/testing.h"

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Fs, CreateExclusiveRefusesAnExistingFile) {
  testing::TempDir dir;
  std::string path = dir / "a.lock";
  ASSERT_TRUE(CreateExclusive(path, "123"));
  auto again = CreateExclusive(path, "456");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExists)) << again.error().message();
  EXPECT_EQ(*ReadFile(path), "123");
}

TEST(Fs, FileTimesReadBack) {
  testing::TempDir dir;
  std::string path = dir / "f";
  ASSERT_TRUE(WriteFile(path, "x"));
  auto t = Now() - 1501s;
  ASSERT_TRUE(SetFileTimes(path, t));
  auto m = ModTime(path);
  ASSERT_TRUE(m);
  EXPECT_LT(std::chrono::abs(*m - t), 1ms);
}

TEST(Fs, ErrorsNameTheOperationAndPath) {
  testing::TempDir dir;
  std::string missing = dir / "no/such/file";
  struct Case {
    std::string op;
    std::string message;
  };
  const Case cases[] = {
      {"open", ReadFile(missing).error().message()},
      {"open", WriteFile(missing, "x").error().message()},
      {"open", AppendOnce(missing, "x").error().message()},
      {"stat", ModTime(missing).error().message()},
      {"chtimes", SetFileTimes(missing, Now()).error().message()},
      {"rename", RenameReplace(missing, dir / "other").error().message()},
  };
  for (const auto& c : cases) {
    std::string prefix = c.op + " " + missing;
    EXPECT_EQ(c.message.rfind(prefix, 0), 0u) << c.message;
    // then ": " and the system's text
    EXPECT_GT(c.message.size(), prefix.size() + 3) << c.message;
    EXPECT_NE(c.message.find(": ", prefix.size()), std::string::npos) << c.message;
  }
}

TEST(Fs, MakeDirsRemoveRenameAndAppend) {
  testing::TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(MakeDirs(deep));
  ASSERT_TRUE(MakeDirs(deep));  // existing is fine
  EXPECT_TRUE(Exists(deep));
  ASSERT_TRUE(WriteFile(dir / "file", "x"));
  EXPECT_FALSE(MakeDirs(dir / "file/sub"));

  ASSERT_TRUE(AppendOnce(deep + "/log", "1\n"));
  ASSERT_TRUE(AppendOnce(deep + "/log", "2\n"));
  EXPECT_EQ(*ReadFile(deep + "/log"), "1\n2\n");

  ASSERT_TRUE(WriteFile(deep + "/new", "new"));
  ASSERT_TRUE(RenameReplace(deep + "/new", deep + "/log"));
  EXPECT_EQ(*ReadFile(deep + "/log"), "new");
  EXPECT_FALSE(Exists(deep + "/new"));

  ASSERT_TRUE(RemoveFile(deep + "/log"));
  EXPECT_FALSE(Exists(deep + "/log"));
  EXPECT_TRUE(RemoveFile(deep + "/log"));  // absence is not an error
}

TEST(Fs, BinaryContentSurvives) {
  testing::TempDir dir;
  std::string bytes("a\r\nb\0c\x1a\xff\n", 10);
  ASSERT_TRUE(WriteFile(dir / "bin", bytes));
  EXPECT_EQ(*ReadFile(dir / "bin"), bytes);
}

std::map<std::string, EntryKind> kindsIn(const std::string& dir) {
  std::map<std::string, EntryKind> out;
  auto entries = ListDir(dir);
  EXPECT_TRUE(entries) << entries.error().message();
  if (entries) {
    for (const auto& e : *entries) out[e.name] = e.kind;
  }
  return out;
}

TEST(Fs, ListDirTellsLinksFromWhatTheyPointAt) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "sub"));
  ASSERT_TRUE(WriteFile(dir / "file", "x"));
  ASSERT_TRUE(testing::MakeLink(dir.path(), "to-sub", "sub"));
  ASSERT_TRUE(testing::MakeLink(dir.path(), "to-file", "file"));
  // Wine lists no dangling link at all; where there is one, it is a link too.
  bool dangling = testing::MakeLink(dir.path(), "dangling", "nowhere");
  ASSERT_TRUE(testing::MakeLink(dir / "sub", "loop", ".."));
  std::map<std::string, EntryKind> want = {{"sub", EntryKind::kDir},
                                           {"file", EntryKind::kFile},
                                           {"to-sub", EntryKind::kLink},
                                           {"to-file", EntryKind::kLink}};
  if (dangling) want["dangling"] = EntryKind::kLink;
  auto got = kindsIn(dir.path());
  // Wine shows a link to a file as the file itself (and a deletion through it removes the
  // target, so the program never deletes a name it did not make).
  if (got["to-file"] == EntryKind::kFile) want["to-file"] = EntryKind::kFile;
  EXPECT_EQ(got, want);
  EXPECT_EQ(kindsIn(dir / "sub"), (std::map<std::string, EntryKind>{{"loop", EntryKind::kLink}}));
  EXPECT_FALSE(ListDir(dir / "missing"));
  EXPECT_EQ(*FileSize(dir / "to-file"), 1);  // a file link's size is its target's
  EXPECT_FALSE(FileSize(dir / "sub"));
}

TEST(Fs, NoTemporaryOrExclusiveFileIsWrittenThroughALink) {
  testing::TempDir dir;
  const std::string target = dir / "state.json";
  const std::string tmp = target + "." + std::to_string(CurrentPid()) + ".tmp";
  ASSERT_TRUE(WriteFile(dir / "victim", "keep"));
  // A link planted at the temporary's name, and one at a lock's name.
  ASSERT_TRUE(testing::MakeLink(dir.path(), Utf8(FsPath(tmp).filename()), "victim"));
  ASSERT_TRUE(testing::MakeLink(dir.path(), "a.lock", "victim"));
  for (auto d : {Durability::kCached, Durability::kFlushed}) {
    auto w = WriteAtomic(target, "new", d);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*ReadFile(target), "new");
  }
  EXPECT_EQ(*ReadFile(dir / "victim"), "keep");
  auto lock = CreateExclusive(dir / "a.lock", "1");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(kExists));
  EXPECT_EQ(*ReadFile(dir / "victim"), "keep");
  // An append refuses the link too (Wine shows a link to a file as the file: not there).
  if (kindsIn(dir.path())["a.lock"] == EntryKind::kLink) {
    EXPECT_FALSE(AppendOnce(dir / "a.lock", "appended"));
  }
  EXPECT_EQ(*ReadFile(dir / "victim"), "keep");
  // The planted name is left as it was; no temporary of ours remains.
  auto names = kindsIn(dir.path());
  EXPECT_EQ(names.size(), 4u);  // victim, state.json, a.lock and the planted link
  EXPECT_TRUE(names.contains(Utf8(FsPath(tmp).filename())));
}

TEST(Fs, FailedWriteAtomicLeavesNoTemporary) {
  testing::TempDir dir;
  // A folder with content in the target's place: the rename fails, nothing else stays.
  ASSERT_TRUE(MakeDirs(dir / "target/inside"));
  auto s = WriteAtomic(dir / "target", "new", Durability::kFlushed);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("rename"), std::string::npos) << s.error().message();
  EXPECT_EQ(kindsIn(dir.path()), (std::map<std::string, EntryKind>{{"target", EntryKind::kDir}}));
  // No folder: the temporary cannot be made at all.
  EXPECT_FALSE(WriteAtomic(dir / "no/such/file", "x", Durability::kCached));
}

// Far past the 260 characters that Windows otherwise allows.
TEST(Fs, PathsLongerThan260Characters) {
  testing::TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; deep.size() <= 300; ++i) deep += "/" + std::string(40, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(MakeDirs(deep)) << deep;
  const std::string file = deep + "/" + std::string(30, 'f') + ".json";
  ASSERT_TRUE(WriteAtomic(file, "one", Durability::kFlushed));
  EXPECT_EQ(*ReadFile(file), "one");
  ASSERT_TRUE(AppendOnce(file, "+two"));
  ASSERT_TRUE(WriteFile(deep + "/other", "other"));
  ASSERT_TRUE(RenameReplace(deep + "/other", file));
  EXPECT_EQ(*ReadFile(file), "other");
  EXPECT_EQ(*FileSize(file), 5);
  {
    auto reader = Reader::Open(file);
    ASSERT_TRUE(reader);
    char buf[8];
    EXPECT_EQ(*reader->ReadSome(2, buf, sizeof buf), 3u);
    EXPECT_EQ(*reader->Size(), 5);
  }
  ASSERT_TRUE(SetFileTimes(file, Now() - 100s));
  EXPECT_LT(*ModTime(file), Now() - 99s);
  EXPECT_EQ(kindsIn(deep).size(), 1u);
  const std::string lock = deep + "/x.lock";
  ASSERT_TRUE(CreateExclusive(lock, "7"));
  EXPECT_EQ(RemoveIf(lock, [](const FileView& v) { return v.content == "7"; }), Removal::kRemoved);
  EXPECT_FALSE(Exists(lock));
  ASSERT_TRUE(RemoveFile(file));
  EXPECT_FALSE(Exists(file));
  // "." and ".." inside an absolute path still mean what they mean.
  ASSERT_TRUE(WriteFile(deep + "/../" + std::string(40, 'z'), "dots"));
  EXPECT_EQ(*ReadFile(deep.substr(0, deep.rfind('/')) + "/./" + std::string(40, 'z')), "dots");
}

// One contract for the three readers: ReadSome gives up to n bytes (0 at the end),
// ReadExactly n bytes or an error naming the file; a negative offset is an error.
TEST(Fs, EveryReaderReadsSomeOrExactly) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "f", "0123456789"));
  auto reader = Reader::Open(dir / "f");
  auto input = InputFile::Open(dir / "f");
  auto careful = CarefulFile::Open(dir.path(), "f");
  ASSERT_TRUE(reader && input && careful);
  using Some = std::function<Result<size_t>(int64_t, char*, size_t)>;
  using Exactly = std::function<Status(int64_t, char*, size_t)>;
  const struct {
    const char* name;
    Some some;
    Exactly exactly;
  } readers[] = {
      {"Reader", [&](int64_t o, char* b, size_t n) { return reader->ReadSome(o, b, n); },
       [&](int64_t o, char* b, size_t n) { return reader->ReadExactly(o, b, n); }},
      {"InputFile", [&](int64_t o, char* b, size_t n) { return input->ReadSome(o, b, n); },
       [&](int64_t o, char* b, size_t n) { return input->ReadExactly(o, b, n); }},
      {"CarefulFile", [&](int64_t o, char* b, size_t n) { return careful->ReadSome(o, b, n); },
       [&](int64_t o, char* b, size_t n) { return careful->ReadExactly(o, b, n); }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    char buf[4] = {};
    EXPECT_EQ(r.some(8, buf, sizeof buf).value_or(99), 2u);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(r.some(10, buf, sizeof buf).value_or(99), 0u);
    EXPECT_EQ(r.some(50, buf, sizeof buf).value_or(99), 0u);
    EXPECT_FALSE(r.some(-1, buf, sizeof buf));
    ASSERT_TRUE(r.exactly(6, buf, sizeof buf));
    EXPECT_EQ(std::string(buf, 4), "6789");
    auto short_read = r.exactly(8, buf, sizeof buf);
    ASSERT_FALSE(short_read);
    EXPECT_NE(short_read.error().message().find("f: the file ends early at 10 (2 bytes missing)"), std::string::npos)
        << short_read.error().message();
    EXPECT_FALSE(r.exactly(-1, buf, sizeof buf));
    EXPECT_TRUE(r.exactly(10, buf, 0)) << "nothing asked, nothing missing";
  }
}

TEST(Fs, ReaderReadsAtOffsetsToTheEnd) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "f", "0123456789"));
  auto r = Reader::Open(dir / "f");
  ASSERT_TRUE(r);
  char buf[4];
  EXPECT_EQ(*r->ReadSome(8, buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(*r->ReadSome(10, buf, sizeof buf), 0u);
  EXPECT_EQ(*r->ReadSome(50, buf, sizeof buf), 0u);
  EXPECT_FALSE(r->ReadSome(-1, buf, sizeof buf));
  // Others may rename and remove the file while it is open for reading.
  ASSERT_TRUE(RenameReplace(dir / "f", dir / "g"));
  EXPECT_EQ(*r->ReadSome(0, buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  ASSERT_TRUE(RemoveFile(dir / "g"));
  EXPECT_FALSE(Reader::Open(dir / "missing"));
}

TEST(Fs, RemoveIfRemovesOnlyWhatTheJudgeSaw) {
  testing::TempDir dir;
  const std::string path = dir / "x.lock";
  EXPECT_EQ(RemoveIf(path, [](const FileView&) { return true; }), Removal::kAbsent);
  ASSERT_TRUE(WriteFile(path, "42"));
  ASSERT_TRUE(SetFileTimes(path, Now() - 2000s));
  FileView seen;
  EXPECT_EQ(RemoveIf(path,
                     [&](const FileView& v) {
                       seen = v;
                       return false;
                     }),
            Removal::kKept);
  EXPECT_EQ(seen.content, "42");
  EXPECT_LT(std::chrono::abs(seen.modified - (Now() - 2000s)), 5s);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(RemoveIf(path, [](const FileView& v) { return v.content == "42"; }), Removal::kRemoved);
  EXPECT_TRUE(kindsIn(dir.path()).empty());  // nothing left aside
}

// Files of one account in shared folders

// What a planted link reaches (outside/, beside the data folder): a folder and a file that
// must stay as they were. Links are relative, so that Linux ln makes them under Wine too.
struct Planted {
  testing::TempDir base;
  std::string data = base / "data";
  Planted() {
    EXPECT_TRUE(MakeDirs(base / "outside/folder"));
    EXPECT_TRUE(WriteFile(base / "outside/folder/x.jsonl", "outside\n"));
    EXPECT_TRUE(WriteFile(base / "outside/file.log", "outside\n"));
    EXPECT_TRUE(MakeDirs(data + "/spool"));
    // A linked folder on the way, and a link at a file's own name.
    EXPECT_TRUE(testing::MakeLink(data + "/spool", "cursor", "../../outside/folder"));
    EXPECT_TRUE(testing::MakeLink(data + "/spool", "hook.log", "../../outside/file.log"));
  }
  std::map<std::string, std::string> seen() const {
    std::map<std::string, std::string> out;
    for (const char* f : {"outside/folder/x.jsonl", "outside/file.log"}) out[f] = *ReadFile(base / f);
    auto names = ListDir(base / "outside/folder");
    out["names"] = std::to_string(names ? names->size() : 0);
    return out;
  }
  // Wine shows a link to a file as the file itself: only the folder case holds there.
  bool fileLinkShows() const {
    auto kinds = ListDir(data + "/spool");
    return kinds && std::ranges::any_of(*kinds, [](const DirEntry& e) {
             return e.name == "hook.log" && e.kind == EntryKind::kLink;
           });
  }
};

template <typename T>
Status status(const Result<T>& r) {
  if (r) return Ok();
  return std::unexpected(r.error());
}

TEST(OwnFiles, NoLinkOnTheWayIsFollowed) {
  struct Op {
    const char* name;
    std::function<Status(const std::string& root, const std::string& rel)> run;
  } ops[] = {
      {"append", [](auto& r, auto& p) { return AppendOwn(r, p, "new\n"); }},
      {"replace", [](auto& r, auto& p) { return ReplaceOwn(r, p, "new\n"); }},
      {"create", [](auto& r, auto& p) { return CreateOwn(r, p, "new\n"); }},
      {"read", [](auto& r, auto& p) { return status(ReadOwn(r, p, 100)); }},
      {"open", [](auto& r, auto& p) { return status(Reader::OpenOwn(r, p)); }},
      {"rename", [](auto& r, auto& p) { return RenameOwn(r, p, "other.jsonl"); }},
      {"remove", [](auto& r, auto& p) { return RemoveOwn(r, p); }},
      {"touch", [](auto& r, auto& p) { return TouchOwn(r, p, Now()); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    Planted at;
    const auto before = at.seen();
    auto viaFolder = op.run(at.data, "spool/cursor/x.jsonl");
    ASSERT_FALSE(viaFolder);
    EXPECT_TRUE(viaFolder.error().Is(kLinked)) << viaFolder.error().message();
    if (at.fileLinkShows()) {
      auto viaName = op.run(at.data, "spool/hook.log");
      ASSERT_FALSE(viaName);
      // An exclusive create finds the name taken, as by anything else.
      EXPECT_TRUE(viaName.error().Is(kLinked) || (op.name == std::string("create") && viaName.error().Is(kExists)))
          << viaName.error().message();
    }
    EXPECT_EQ(at.seen(), before);
  }
}

TEST(OwnFiles, NewFilesArePrivateAndASecondNameIsRefused) {
  testing::TempDir data;
  ASSERT_TRUE(AppendOwn(data.path(), "logs/a.log", "1\n"));
  ASSERT_TRUE(AppendOwn(data.path(), "logs/a.log", "2\n"));
  ASSERT_TRUE(ReplaceOwn(data.path(), "spool/pending/p.json", "{}"));
  ASSERT_TRUE(ReplaceOwn(data.path(), "spool/pending/p.json", "{\"b\":1}", Durability::kFlushed));
  ASSERT_TRUE(CreateOwn(data.path(), "spool/errors/e.json", "{}"));
  EXPECT_TRUE(CreateOwn(data.path(), "spool/errors/e.json", "{}").error().Is(kExists));
  EXPECT_EQ(*ReadOwn(data.path(), "logs/a.log", 100), "1\n2\n");
  EXPECT_EQ(*ReadOwn(data.path(), "spool/pending/p.json", 100), "{\"b\":1}");
  EXPECT_FALSE(ReadOwn(data.path(), "logs/a.log", 3)) << "larger than the cap";
  EXPECT_TRUE(ReadOwn(data.path(), "logs/none.log", 3).error().Is(kNoFile));
  EXPECT_TRUE(OwnExists(data.path(), "logs/a.log"));
  EXPECT_FALSE(OwnExists(data.path(), "logs"));
  ASSERT_TRUE(RenameOwn(data.path(), "spool/pending/p.json", "p.json.running"));
  EXPECT_TRUE(OwnExists(data.path(), "spool/pending/p.json.running"));
  EXPECT_TRUE(ReadOwn(data.path(), "spool/pending/p.json", 100).error().Is(kNoFile));
  ASSERT_TRUE(RemoveOwn(data.path(), "spool/pending/p.json.running"));
  ASSERT_TRUE(RemoveOwn(data.path(), "spool/pending/p.json.running")) << "a missing file is no error";
  EXPECT_FALSE(ReadOwn(data.path(), "../x", 10)) << "no way out of root";
  if (AccountId().starts_with("S-")) return;  // the rest is POSIX's
  for (const char* f : {"logs/a.log", "spool/errors/e.json"}) {
    EXPECT_EQ(std::filesystem::status(FsPath(data / f)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << f;
  }
  // Another name of a file (a hard link to what someone else must not reach) is not taken.
  std::filesystem::create_hard_link(FsPath(data / "logs/a.log"), FsPath(data / "logs/b.log"));
  EXPECT_TRUE(AppendOwn(data.path(), "logs/b.log", "3\n").error().Is(kNotOurs));
  EXPECT_TRUE(ReadOwn(data.path(), "logs/a.log", 100).error().Is(kNotOurs));
  EXPECT_EQ(*ReadFile(data / "logs/a.log"), "1\n2\n");
}

TEST(OwnFiles, ARecordMarkedReadOnlyIsStillRemoved) {
  testing::TempDir data;
  for (const char* f : {"spool/errors/a.json", "spool/errors/b.json"}) {
    ASSERT_TRUE(CreateOwn(data.path(), f, "{}"));
    std::filesystem::permissions(FsPath(data / f), std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
  }
  auto own = RemoveOwn(data.path(), "spool/errors/a.json");
  EXPECT_TRUE(own) << own.error().message();
  // The helper's careful delete, through the checked handle, the same way.
  auto careful = CarefulRemove(data.path(), "spool/errors/b.json");
  EXPECT_TRUE(careful) << careful.error().message();
  EXPECT_EQ(ListDir(data / "spool/errors")->size(), 0u);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace quorvane::platform
