#include "preinstall/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "testing/testing.h"

namespace quorvane::preinstall {
namespace {

namespace fs = std::filesystem;
using platform::Exists;
using platform::ModTime;
using platform::RemoveFile;
using platform::SetFileTimes;

void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(FsPath(path).parent_path());
  testing::WriteAll(path, bytes);
}

// The path Take records for a file below home ("/"-separated rel).
std::string recorded(const std::string& home, const std::string& rel) {
  fs::path p = FsPath(home);
  p.make_preferred();
  for (const auto& part : text::Split(rel, '/')) p /= FsPath(part);
  return Utf8(p);
}

TEST(Take, AllThreeToolsLayouts) {
  testing::TempDir home;
  const std::string id1 = "0199aaaa-1111-7222-8333-444455556666";
  const std::string id2 = "0199bbbb-1111-7222-8333-444455556666";
  struct File {
    std::string rel, bytes;
    int64_t want;  // -1: not recorded
  };
  // The tools' real transcripts, caught in the middle of writing a long line.
  const std::string fixtures = QUORVANE_FIXTURES;
  const std::string claude = testing::ReadAll(fixtures + "/claude/transcript.jsonl");
  const std::string codex = testing::ReadAll(fixtures + "/codex/rollout.jsonl");
  const std::string cursor = testing::ReadAll(fixtures + "/cursor/agent-transcript.jsonl");
  ASSERT_TRUE(!claude.empty() && !codex.empty() && !cursor.empty());
  const std::string partial = "{\"type\":\"assistant\",\"text\":\"" + std::string(70000, 'y');
  const std::string real1 = "a91d2855-76ac-44aa-8ff0-39b3fc1a581d";
  const std::string real2 = "01a28943-73b3-7181-aec8-004648dcaf44";
  const std::string real3 = "3f1c9a52-7e4b-4d8e-9a61-2b0c5d7e8f10";
  const auto size = [](const std::string& b) { return static_cast<int64_t>(b.size()); };
  const std::vector<File> files = {
      {".claude/projects/-home-dev-src-shop/" + real1 + ".jsonl", claude + partial, size(claude)},
      {".codex/sessions/2026/12/18/rollout-2026-12-18T13-07-08-" + real2 + ".jsonl", codex + partial, size(codex)},
      {".cursor/projects/home-dev-src-shop/agent-transcripts/" + real3 + "/" + real3 + ".jsonl", cursor,
       size(cursor)},
      // Claude Code: every file below projects is recorded; only <project>/<id>.jsonl names a chat.
      {".claude/projects/p/abc.jsonl", "{\"a\":1}\n{\"b\":", 8},
      {".claude/projects/p/nolf.jsonl", "{\"a\":1}", 0},
      {".claude/projects/p/empty.jsonl", "", 0},
      {".claude/projects/p/.hidden.jsonl", "x\n", 2},
      {".claude/projects/p/abc/subagents/agent-1.jsonl", "x\ny", 2},
      {".claude/projects/q/notes.txt", "no line end", 11},
      {".claude/projects/top.jsonl", "x\n", 2},
      // Codex: a compressed rollout keeps its full size; a short stem is no rollout.
      {".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-" + id1 + ".jsonl.zst", "z\nzz", 4},
      {".codex/sessions/2026/01/02/rollout-x.jsonl", "x\n", -1},
      {".codex/sessions/2026/01/02/other-2026-01-02T03-04-05-" + id2 + ".jsonl", "x\n", -1},
      {".codex/archived_sessions/rollout-2026-01-02T03-04-05-" + id1 + ".jsonl", "a\nb", 2},
      {".codex/archived_sessions/rollout-2026-01-03T03-04-05-" + id2 + ".zst", "abc", 3},
      // Cursor: the chat folder directly inside agent-transcripts, also through subagents.
      {".cursor/projects/p/agent-transcripts/c1/t.jsonl", "x\n", 2},
      {".cursor/projects/p/agent-transcripts/c1/subagents/s.jsonl", "y", 0},
      {".cursor/projects/p/agent-transcripts/direct.jsonl", "x\n", -1},
      {".cursor/projects/p/other/c2/t.jsonl", "x\n", -1},
  };
  for (const auto& f : files) put(home / f.rel, f.bytes);

  Snapshot s = Take(home.path());

  std::map<std::string, std::vector<std::string>> want_chats = {
      {"claude", {real1, "abc", "empty", "nolf"}}, {"codex", {id1, id2, real2}}, {"cursor", {real3, "c1"}}};
  EXPECT_EQ(s.Chats, want_chats);
  std::map<std::string, int64_t> want_files;
  for (const auto& f : files) {
    if (f.want >= 0) want_files[recorded(home.path(), f.rel)] = f.want;
  }
  EXPECT_EQ(s.Files, want_files);
  EXPECT_LE(s.CreatedAt, std::chrono::system_clock::now());
}

// The walk never enters a link, junction or other reparse point: loops would repeat the
// tree without end, links out of it would record other folders' files.
TEST(Take, NeverDescendsIntoALink) {
  testing::TempDir home;
  put(home / ".claude/projects/p/abc.jsonl", "a\n");
  put(home / "outside/elsewhere.jsonl", "o\n");
  put(home / "outside/c9/t.jsonl", "c\n");
  ASSERT_TRUE(testing::MakeLink(home / ".claude/projects", "loop", ".."));        // -> .claude
  ASSERT_TRUE(testing::MakeLink(home / ".claude/projects/p", "up", "../.."));     // -> .claude
  ASSERT_TRUE(testing::MakeLink(home / ".claude/projects", "ext", "../../outside"));
  ASSERT_TRUE(testing::MakeLink(home / ".claude/projects/p", "linked.jsonl", "../../../outside/elsewhere.jsonl"));
  put(home / ".cursor/projects/p/agent-transcripts/c1/t.jsonl", "x\n");
  ASSERT_TRUE(testing::MakeLink(home / ".cursor/projects/p/agent-transcripts", "c9", "../../../../outside/c9"));

  Snapshot s = Take(home.path());
  std::map<std::string, std::vector<std::string>> want_chats = {{"claude", {"abc", "linked"}}, {"cursor", {"c1"}}};
  EXPECT_EQ(s.Chats, want_chats);
  // A link to a file is a file of the folder; nothing below a folder link is seen.
  std::map<std::string, int64_t> want_files = {
      {recorded(home.path(), ".claude/projects/p/abc.jsonl"), 2},
      {recorded(home.path(), ".claude/projects/p/linked.jsonl"), 2},
      {recorded(home.path(), ".cursor/projects/p/agent-transcripts/c1/t.jsonl"), 2},
  };
  EXPECT_EQ(s.Files, want_files);

  std::vector<std::string> visited;
  Walk(home.path(), [&](const std::string&, const std::string& name, std::span<const std::string>) {
    visited.push_back(name);
  });
  // Each real file once; each link once, as an entry.
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(visited, (std::vector<std::string>{"abc.jsonl", "c9", "elsewhere.jsonl", "ext", "linked.jsonl", "loop",
                                               "t.jsonl", "t.jsonl", "up"}));
}

TEST(Take, HomeWithoutToolsGivesEmptyMaps) {
  testing::TempDir home;
  Snapshot s = Take(home.path());
  std::string bytes = Encode(s);
  EXPECT_NE(bytes.find("\"chats\": {},\n  \"files\": {}\n}"), std::string::npos) << bytes;
  EXPECT_TRUE(text::StartsWith(bytes, "{\n  \"created_at\": \"")) << bytes;
}

TEST(Snapshot, SaveLoadRoundTripThroughAProcessOwnName) {
  testing::TempDir dir;
  Snapshot s;
  s.CreatedAt = *timefmt::ParseRFC3339("2026-03-04T05:06:07.25Z");
  s.Chats = {{"claude", {"a", "b<&>"}}, {"cursor", {"c\\d"}}};
  s.Files = {{"C:\\Users\\dev\\.claude\\projects\\p\\a.jsonl", 123}, {"/x/\"q\".jsonl", 1LL << 40}};
  std::string path = dir / "preinstall.json";
  ASSERT_TRUE(s.Save(path));
  // No temporary left, and the chat index beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(FsPath(dir.path()))) names.push_back(Utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"preinstall.index", "preinstall.json"}));
  EXPECT_NE(testing::ReadAll(path).find("\"created_at\": \"2026-03-04T05:06:07.25Z\""), std::string::npos);

  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->CreatedAt, s.CreatedAt);
  EXPECT_EQ(back->Chats, s.Chats);
  EXPECT_EQ(back->Files, s.Files);

  auto idx = LoadIndex(path);
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->Has("claude", "b<&>"));
  EXPECT_TRUE(idx->Has("cursor", "c\\d"));
  EXPECT_FALSE(idx->Has("claude", "c\\d"));
  EXPECT_FALSE(idx->Has("codex", "a"));  // a tool without a key

  EXPECT_FALSE(s.Save(dir / "missing/preinstall.json"));  // the folder is not created
}

TEST(Snapshot, CreatedAtBeyondWhatATimeHoldsIsRefused) {
  // Found by fuzzing (its first byte picks the snapshot): the year 4052 wrapped to a past time.
  testing::TempDir dir;
  std::string path = dir / "preinstall.json";
  put(path, testing::ReadAll(QUORVANE_FIXTURES "/fuzz/preinstall-created-at-4052.bin").substr(1));
  auto s = Load(path);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("created_at"), std::string::npos) << s.error().message();
  EXPECT_FALSE(LoadIndex(path));
  EXPECT_FALSE(Listed(path, "claude", "6a5bd2a3-6e3f-4c86-bb05-3f10b271c85b"));
}

TEST(LoadIndex, ReadsLenientlyAndRefusesDamage) {
  testing::TempDir dir;
  std::string path = dir / "preinstall.json";
  EXPECT_FALSE(LoadIndex(path));  // missing
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"CHATS":{"claude":["b","a"]},"extra":[{"x":[1,-2.5e3,true,null]}],"files":{"/f":7}})", true},
      {R"({"chats":{"claude":["\u0061"],"codex":null},"created_at":null,"files":null})", true},
      {R"({"chats":{"claude":["a"]},"files":{"/f":1.5}})", false},
      {R"({"chats":{"claude":["a"]},"files":{"/f":99999999999999999999}})", false},
      {R"({"chats":{"claude":"a"}})", false},
      {R"({"chats":{"claude":[1]}})", false},
      {R"({"created_at":"yesterday","chats":{"claude":["a"]}})", false},
      {R"({"chats":{"claude":["a"]}} trailing)", false},
      {R"({"chats":{"claude":["a"]},"files":{"/f":1})", false},
      {R"({"chats":{"claude":["a"]},"x":"bad \q escape"})", false},
      {"{\"chats\":{\"claude\":[\"a\tb\"]}}", false},
      {"[]", false},
      {"", false},
      {"{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    testing::WriteAll(path, c.text);
    auto idx = LoadIndex(path);
    auto snap = Load(path);
    auto listed = Listed(path, "claude", "a");
    EXPECT_EQ(idx.has_value(), c.ok) << c.text.substr(0, 80);
    EXPECT_EQ(snap.has_value(), c.ok) << c.text.substr(0, 80);
    EXPECT_EQ(listed.has_value(), c.ok) << c.text.substr(0, 80);
    if (c.ok && idx && listed) {
      EXPECT_TRUE(idx->Has("claude", "a")) << c.text;
      EXPECT_TRUE(*listed) << c.text;
    }
    if (!c.ok && !idx && !listed) {
      EXPECT_EQ(listed.error().message(), idx.error().message());
    }
    if (c.ok) {
      // Once more, through the index the first call made.
      EXPECT_TRUE(Listed(path, "claude", "a").value_or(false)) << c.text;
    }
  }
  auto missing = Listed(dir / "none.json", "claude", "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), LoadIndex(dir / "none.json").error().message());
}

// A snapshot of thousands of chats, like a developer's of some years.
Snapshot manyChats(int n) {
  Snapshot s;
  s.CreatedAt = *timefmt::ParseRFC3339("2026-12-18T12:00:00.123456789Z");
  const char* tools[] = {"claude", "codex", "cursor"};
  for (int i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-1111-4222-8333-%012d", static_cast<unsigned>(i) * 2654435761u, i);
    s.Chats[tools[i % 3]].push_back(id);
    s.Files["/home/dev/.claude/projects/p/" + std::string(id) + ".jsonl"] = i;
  }
  s.Chats["claude"].push_back("");  // odd ids of a hand-edited snapshot
  s.Chats["claude"].push_back("caf\u00e9 \"x\"");
  s.Chats["cursor"].push_back("\xc3\xa9t\xc3\xa9");
  for (auto& [tool, ids] : s.Chats) std::sort(ids.begin(), ids.end());
  return s;
}

TEST(ChatIndex, AnswersAsTheSnapshotForEveryChat) {
  testing::TempDir dir;
  const std::string path = dir / "preinstall.json";
  Snapshot s = manyChats(3000);
  ASSERT_TRUE(s.Save(path));
  ASSERT_TRUE(Exists(ChatIndexPath(path)));
  EXPECT_EQ(ChatIndexPath(path), dir / "preinstall.index");
  auto idx = LoadIndex(path);
  ASSERT_TRUE(idx);
  for (const auto& [tool, ids] : s.Chats) {
    for (const auto& id : ids) {
      for (const char* other : {"claude", "codex", "cursor", "claude-code"}) {
        auto listed = Listed(path, other, id);
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(*listed, idx->Has(other, id)) << other << " " << id;
      }
    }
  }
  for (const std::string& id : std::vector<std::string>{"x", "00000000-1111-4222-8333-00000000000", "caf\u00e9", std::string(300, 'a')}) {
    EXPECT_FALSE(Listed(path, "claude", id).value_or(true)) << id;
  }
}

// The index counts only while the snapshot is the file it was made from; a missing,
// damaged or stale index gives way to the snapshot and is made anew.
TEST(ChatIndex, StaleOrDamagedIndexGivesWayToTheSnapshot) {
  testing::TempDir dir;
  const std::string path = dir / "preinstall.json";
  const std::string index = ChatIndexPath(path);
  ASSERT_TRUE(manyChats(600).Save(path));
  const std::string good = testing::ReadAll(path);
  const std::string madeIndex = testing::ReadAll(index);
  const std::string id = Load(path)->Chats.at("codex")[100];  // listed in the middle of the file
  const size_t at = good.find("\"" + id + "\"");
  ASSERT_TRUE(at > 4096 && at + 4096 < good.size()) << at << " of " << good.size();
  // Without the chat, the same size: what the index would still say is no longer so.
  std::string gone = good;
  gone[at + 1] = gone[at + 1] == 'z' ? 'y' : 'z';
  const auto when = *ModTime(path);
  const auto keepTime = [&] { ASSERT_TRUE(SetFileTimes(path, when)); };

  struct Case {
    std::string name;
    std::function<void()> change;
    bool want;  // whether the chat is listed afterwards
  };
  const std::vector<Case> cases = {
      {"index missing", [&] { ASSERT_TRUE(RemoveFile(index)); }, true},
      {"index cut short", [&] { testing::WriteAll(index, madeIndex.substr(0, madeIndex.size() - 3)); }, true},
      {"index empty", [&] { testing::WriteAll(index, ""); }, true},
      {"the chat's entry damaged",
       [&] {
         std::string bad = madeIndex;
         bad[bad.find(id) + 3] ^= 1;
         testing::WriteAll(index, bad);
       },
       true},
      {"header damaged",
       [&] {
         std::string bad = madeIndex;
         bad[44] = static_cast<char>(bad[44] ^ 1);
         testing::WriteAll(index, bad);
       },
       true},
      // What the fingerprint does not see: a change in the middle with the time put back.
      {"snapshot changed in the middle only", [&] { testing::WriteAll(path, gone), keepTime(); }, true},
      {"and a new time",
       [&] {
         testing::WriteAll(path, gone);
         ASSERT_TRUE(SetFileTimes(path, when + std::chrono::microseconds(1)));
       },
       false},
      {"and its first bytes",
       [&] {
         std::string b = gone;
         b[good.find("12:00:00") + 1] = '3';
         testing::WriteAll(path, b), keepTime();
       },
       false},
      {"and its last bytes",
       [&] {
         std::string b = gone;
         char& digit = b[b.rfind(": ") + 2];  // the last file's offset
         digit = digit == '1' ? '2' : '1';
         testing::WriteAll(path, b), keepTime();
       },
       false},
      {"and its size", [&] { testing::WriteAll(path, gone + "\n"), keepTime(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteAll(path, good);
    keepTime();
    testing::WriteAll(index, madeIndex);
    c.change();
    auto listed = Listed(path, "codex", id);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, c.want);
    const bool blind = c.name == "snapshot changed in the middle only";
    EXPECT_EQ(LoadIndex(path)->Has("codex", id), blind ? false : c.want);
    const std::string after = testing::ReadAll(index);
    ASSERT_TRUE(WriteChatIndex(path));
    if (blind) {
      // WriteChatIndex checks the index whole against the snapshot, and mends it.
      EXPECT_FALSE(Listed(path, "codex", id).value_or(true));
      continue;
    }
    // Otherwise made anew for the snapshot as it now is: what WriteChatIndex would write.
    EXPECT_TRUE(testing::ReadAll(index) == after);
    if (c.want) {
      EXPECT_TRUE(after == madeIndex);
    }
  }
  // A broken snapshot under an index of the good one fails as LoadIndex fails.
  testing::WriteAll(index, madeIndex);
  testing::WriteAll(path, good.substr(0, good.size() - 2)), keepTime();
  auto listed = Listed(path, "codex", id);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), LoadIndex(path).error().message());
}

TEST(ChatIndex, WriteChatIndexMendsAndKeeps) {
  testing::TempDir dir;
  const std::string path = dir / "preinstall.json";
  EXPECT_FALSE(WriteChatIndex(path));  // no snapshot
  EXPECT_FALSE(Exists(ChatIndexPath(path)));
  testing::WriteAll(path, R"({"chats":{"claude":["b","a","a"]}})");  // by hand: unsorted
  ASSERT_TRUE(WriteChatIndex(path));
  const std::string made = testing::ReadAll(ChatIndexPath(path));
  EXPECT_TRUE(Listed(path, "claude", "a").value_or(false));
  EXPECT_TRUE(Listed(path, "claude", "b").value_or(false));
  EXPECT_FALSE(Listed(path, "claude", "c").value_or(true));
  ASSERT_TRUE(WriteChatIndex(path));  // fresh: kept as it is
  EXPECT_TRUE(testing::ReadAll(ChatIndexPath(path)) == made);
  std::string bad = made;
  bad.back() = static_cast<char>(bad.back() ^ 1);
  testing::WriteAll(ChatIndexPath(path), bad);
  ASSERT_TRUE(WriteChatIndex(path));
  EXPECT_TRUE(testing::ReadAll(ChatIndexPath(path)) == made);
  testing::WriteAll(path, R"({"chats":)");
  EXPECT_FALSE(WriteChatIndex(path));
  EXPECT_FALSE(Listed(path, "claude", "a"));  // the old index does not answer for it
}

TEST(LastLineEnd, FindsTheLastLineFeedReadingBackwards) {
  testing::TempDir dir;
  std::string path = dir / "t.jsonl";
  const int64_t k = 65536;
  struct Case {
    std::string name;
    int64_t size;
    std::vector<int64_t> feeds;  // positions of line feeds
    int64_t limit;               // size passed in; -1: the whole file
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"only feed is the 11th of four chunks", 4 * k, {10}, -1, 11},
      {"feed is the last byte", 2 * k + 1, {5, 2 * k}, -1, 2 * k + 1},
      {"feed just before a chunk edge", 3 * k, {2 * k - 1}, -1, 2 * k},
      {"feed at the start", k + 7, {0}, -1, 1},
      {"no feed", 3 * k + 3, {}, -1, 0},
      {"empty", 0, {}, -1, 0},
      {"feeds past the size are not seen", 2 * k, {3, k + 5}, k, 4},
  };
  for (const auto& c : cases) {
    std::string bytes(static_cast<size_t>(c.size), 'x');
    for (int64_t f : c.feeds) bytes[static_cast<size_t>(f)] = '\n';
    testing::WriteAll(path, bytes);
    EXPECT_EQ(LastLineEnd(path, c.limit < 0 ? c.size : c.limit), c.want) << c.name;
  }
  EXPECT_EQ(LastLineEnd(dir / "missing.jsonl", 100), 0);
}

}  // namespace
}  // namespace quorvane::preinstall
