#include "wrapper/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/places.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/testing.h"

namespace quorvane::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t countLines(const std::string& path) {
  std::string s = testing::ReadAll(path);
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(FsPath(dir))) out.push_back(Utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// The pid of a process that has ended: a child that prints its pid and exits.
testing::Registrar printPid("print-pid", [](const std::vector<std::string>&) {
  std::printf("%lld", platform::CurrentPid());
  return 0;
});

long long endedPid() {
  auto res = platform::Run({.program = testing::SelfPath(), .args = testing::ChildArgs("print-pid")});
  EXPECT_TRUE(res.has_value());
  return res ? std::stoll(res->output) : 0;
}

// Children

// Takes the lock, says so, and holds it until the go file appears; then releases it.
testing::Registrar holdLock("hold-lock", [](const std::vector<std::string>& a) {
  Lock l = TryLock(a[0]);
  if (!l.taken) return 3;
  if (!AppendFile(a[1], "ready\n")) return 4;
  testing::WaitUntil([&] { return platform::Exists(a[2]); }, 60s);
  l.release();
  return 0;
});

// Takes the lock and ends without releasing it, as a crashed holder would.
testing::Registrar takeAndExit("take-and-exit", [](const std::vector<std::string>& a) {
  return TryLock(a[0]).taken ? 0 : 3;
});

// Gets the lock once, records enter/leave around a short hold, then stays alive until every
// racer is done (so live holders are all that compete).
testing::Registrar racer("lock-racer", [](const std::vector<std::string>& a) {
  const std::string& lock = a[0];
  const std::string& log = a[1];
  const std::string& done = a[2];
  const size_t racers = std::stoul(a[3]);
  const std::string me = std::to_string(platform::CurrentPid());
  bool got = testing::WaitUntil(
      [&] {
        Lock l = TryLock(lock);
        if (!l.taken) return false;
        (void)AppendFile(log, "enter " + me + "\n");
        std::this_thread::sleep_for(2ms);
        (void)AppendFile(log, "leave " + me + "\n");
        l.release();
        return true;
      },
      120s);
  (void)AppendFile(done, got ? "ok\n" : "fail\n");
  // The test removes its folder once all are done: a racer that looks only then must not
  // wait out the whole limit (under Wine that held up other tests' processes).
  testing::WaitUntil([&] { return countLines(done) >= racers || !platform::Exists(done); }, 120s);
  return got ? 0 : 3;
});

testing::Registrar appender("appender", [](const std::vector<std::string>& a) {
  const std::string tag = a[1];
  for (int i = 0; i < 500; ++i) {
    std::string line = tag + " " + std::to_string(i) + " " + std::string(80, 'x') + "\n";
    if (!AppendFile(a[0], line)) return 3;
  }
  (void)AppendFile(a[2], "done\n");
  return 0;
});

// Saves "<tag> <i> <padding>" n times over the target; prints how many saves succeeded and
// fails when one did not.
testing::Registrar saver("atomic-saver", [](const std::vector<std::string>& a) {
  const std::string& target = a[0];
  const int n = std::stoi(a[2]);
  int ok = 0;
  std::string firstError;
  for (int i = 0; i < n; ++i) {
    std::string body = a[1] + " " + std::to_string(i) + " " + std::string(20000, 'p');
    auto s = WriteAtomic(target, body);
    if (s) ++ok;
    else if (firstError.empty()) firstError = s.error().message();
  }
  std::printf("%d %s", ok, firstError.c_str());
  return ok == n ? 0 : 1;
});

// Waits for the go file, calls TryLock once and reports "taken" or "free"; a holder keeps
// the lock (alive) until every racer has tried, so only live holders compete.
testing::Registrar lockOnce("lock-once", [](const std::vector<std::string>& a) {
  const std::string &lock = a[0], &ready = a[1], &go = a[2], &tried = a[3];
  const size_t racers = std::stoul(a[4]);
  if (!AppendFile(ready, "r\n")) return 3;
  // As long as the opener waits for all racers (a loaded 2-core machine under Wine starts
  // eight processes slowly).
  if (!testing::WaitUntil([&] { return platform::Exists(go); }, 180s)) return 4;
  Lock l = TryLock(lock);
  if (!AppendFile(tried, "t\n")) return 5;
  if (!testing::WaitUntil([&] { return countLines(tried) >= racers; }, 180s)) return 6;
  std::printf("%s", l.taken ? "taken" : "free");
  l.release();
  return 0;
});

// Runs each child to its end on a thread of its own, so all run at once; gives their results.
std::vector<platform::RunResult> runAll(const std::vector<std::vector<std::string>>& children) {
  std::vector<platform::RunResult> results(children.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < children.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = platform::Run({.program = testing::SelfPath(), .args = children[i], .timeout = 240s});
      if (r) results[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

// WriteAtomic, AppendFile, Replace

TEST(WriteAtomic, SaversAndAReaderAtOnceEverySaveLandsWhole) {
  testing::TempDir dir;
  const std::string target = dir / "config.json";
  ASSERT_TRUE(WriteAtomic(target, "start"));
  constexpr int kSavers = 6, kSaves = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, broken{0};
  // The reader opens and reads the file over and over, as the hook, the drain, an indexer
  // or antivirus would.
  std::thread reader([&] {
    while (!stop) {
      std::string got(30000, '\0');
      std::optional<Result<size_t>> n;
      if (auto r = platform::Reader::Open(target)) n = r->ReadSome(0, got.data(), got.size());
      std::this_thread::sleep_for(200us);
      if (!n || !*n) continue;
      got.resize(**n);
      bool whole = got == "start" || (got.size() > 20000 && got.ends_with(std::string(20000, 'p')));
      if (!whole) ++broken;
      ++reads;
    }
  });
  std::vector<std::vector<std::string>> children;
  for (int i = 0; i < kSavers; ++i) {
    children.push_back(testing::ChildArgs("atomic-saver", {target, "s" + std::to_string(i), std::to_string(kSaves)}));
  }
  auto results = runAll(children);
  stop = true;
  reader.join();
  int saved = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.output;
    saved += std::atoi(r.output.c_str());
  }
  std::printf("rename race: %d of %d saves done, %d reads\n", saved, kSavers * kSaves, reads.load());
  EXPECT_EQ(saved, kSavers * kSaves);
  EXPECT_EQ(broken, 0);
  EXPECT_GT(reads, 0);
  std::string last = testing::ReadAll(target);
  EXPECT_TRUE(last.ends_with(std::string(20000, 'p')) && last.find(" 39 ") != std::string::npos);
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteAtomic, CreatesFolderChainAndReplacesLeavingNoTemporary) {
  testing::TempDir dir;
  std::string target = dir / "a/b/c/state.json";
  ASSERT_TRUE(WriteAtomic(target, "first"));
  EXPECT_EQ(testing::ReadAll(target), "first");
  ASSERT_TRUE(WriteAtomic(target, "second, longer than the first"));
  EXPECT_EQ(testing::ReadAll(target), "second, longer than the first");
  EXPECT_EQ(folderNames(dir / "a/b/c"), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, FailedRenameLeavesTargetUntouchedAndNoTemporary) {
  testing::TempDir dir;
  // A folder in the target's place: the rename fails, whatever was there stays.
  std::string target = dir / "target";
  fs::create_directories(FsPath(target + "/inside"));
  auto s = WriteAtomic(target, "new");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("rename"), std::string::npos) << s.error().message();
  EXPECT_TRUE(fs::is_directory(FsPath(target + "/inside")));
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"target"});
}

TEST(AppendFile, CreatesFolderAndFileThenAppends) {
  testing::TempDir dir;
  std::string log = dir / "x/y/log.txt";
  ASSERT_TRUE(AppendFile(log, "one\n"));
  ASSERT_TRUE(AppendFile(log, "two\n"));
  EXPECT_EQ(testing::ReadAll(log), "one\ntwo\n");
}

TEST(AppendFile, WholeLinesFromManyProcesses) {
  testing::TempDir dir;
  std::string log = dir / "log", done = dir / "done";
  constexpr int kProcs = 16;
  for (int p = 0; p < kProcs; ++p) {
    auto pid = platform::StartDetached(testing::SelfPath(),
                                       testing::ChildArgs("appender", {log, "p" + std::to_string(p), done}));
    ASSERT_TRUE(pid) << pid.error().message();
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return countLines(done) == kProcs; }, 180s));
  std::istringstream in(testing::ReadAll(log));
  std::map<std::string, int> next;  // each writer's lines arrive whole and in its order
  std::string line;
  int lines = 0;
  const std::string tail = " " + std::string(80, 'x');
  while (std::getline(in, line)) {
    ++lines;
    auto sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    std::string tag = line.substr(0, sp);
    std::string expect = tag + " " + std::to_string(next[tag]++) + tail;
    ASSERT_EQ(line, expect);
  }
  EXPECT_EQ(lines, kProcs * 500);
  EXPECT_EQ(next.size(), static_cast<size_t>(kProcs));
}

bool tried_ = false;

TEST(AppendLog, EscapesControlCharactersAndKeepsToItsOwnFile) {
  std::string line = LogLine(std::string("a\nb\r\tc\x01\x7f\0d\\e", 12));
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line.substr(19), " a\\nb\\r\\tc\\x01\\x7f\\x00d\\e\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  testing::TempDir dir;
  ASSERT_TRUE(AppendLog(dir.path(), "logs/hook.log", "one"));
  ASSERT_TRUE(AppendLog(dir.path(), "logs/hook.log", "two\nthree"));
  auto lines = text::Split(testing::ReadAll(dir / "logs/hook.log"), '\n');
  ASSERT_EQ(lines.size(), 3u);  // two lines and the empty rest
  EXPECT_TRUE(lines[1].ends_with(" two\\nthree")) << lines[1];
  // A name another account holds: this account's lines go beside it.
  ASSERT_TRUE(AppendLog(dir.path(), "logs/cursor.log", "first"));
  platform::SetAccountForTesting("S-1-5-21-7");
  auto s = AppendLog(dir.path(), "logs/cursor.log", "second");
  platform::SetAccountForTesting("");
  EXPECT_EQ(testing::ReadAll(dir / "logs/cursor.log").find("second"), std::string::npos);
  // POSIX cannot tell a file it just made from one it found, and refuses that one too.
  if (s) {
    EXPECT_NE(testing::ReadAll(dir / "logs/cursor.S-1-5-21-7.log").find(" second"), std::string::npos);
  }
  ASSERT_TRUE(testing::MakeLink(dir / "logs", "drain.log", "hook.log"));
  ASSERT_TRUE(AppendLog(dir.path(), "logs/drain.log", "beside"));
  auto kinds = platform::ListDir(dir / "logs");
  bool fileLinkShows = kinds && std::ranges::any_of(*kinds, [](const platform::DirEntry& e) {
                         return e.name == "drain.log" && e.kind == platform::EntryKind::kLink;
                       });
  if (fileLinkShows) {  // Wine shows a link to a file as the file
    EXPECT_EQ(testing::ReadAll(dir / "logs/hook.log").find("beside"), std::string::npos);
    std::string own = dir / ("logs/drain." + platform::AccountId() + ".log");
    EXPECT_NE(testing::ReadAll(own).find("beside"), std::string::npos) << own;
  }
}

TEST(Replace, SwapsKeepingThePreviousAndRemovesAnOldOne) {
  testing::TempDir dir;
  std::string cur = dir / "prog", next = dir / "prog.new", old = dir / "prog.old";
  testing::WriteAll(cur, "v1");
  testing::WriteAll(next, "v2");
  testing::WriteAll(old, "v0");
  ASSERT_TRUE(Replace(cur, next, old));
  EXPECT_EQ(testing::ReadAll(cur), "v2");
  EXPECT_EQ(testing::ReadAll(old), "v1");
  EXPECT_FALSE(platform::Exists(next));
}

TEST(Replace, MissingNewFilePutsCurrentBack) {
  testing::TempDir dir;
  std::string cur = dir / "prog", next = dir / "prog.new", old = dir / "prog.old";
  testing::WriteAll(cur, "v1");
  auto s = Replace(cur, next, old);
  ASSERT_FALSE(s);
  // The error is the second rename's: it names the missing new file.
  EXPECT_NE(s.error().message().find("prog.new"), std::string::npos) << s.error().message();
  EXPECT_EQ(testing::ReadAll(cur), "v1");
  EXPECT_FALSE(platform::Exists(old));
}

// The name holds a whole program whichever rename fails: the new one refused under the name,
// then the file set aside refused back too (an antivirus holding it).
TEST(Replace, TheNameAlwaysHoldsAProgram) {
  struct Case {
    std::string name;
    std::function<bool(const std::string& from, const std::string& to)> refuse;
    std::string current, old;
    bool ok;
  } cases[] = {
      {"in place at once", [](auto&, auto&) { return false; }, "v2", "v1", true},
      {"in use: set aside first",
       [](const std::string& from, auto&) { return from.ends_with("prog.new") && !std::exchange(tried_, true); },
       "v2", "v1", true},
      {"second rename fails", [](const std::string& from, auto&) { return from.ends_with("prog.new"); }, "v1", "v1", false},
      {"second rename and the undo fail",
       [](const std::string& from, auto&) { return from.ends_with("prog.new") || from.ends_with(".retired"); }, "v1",
       "v1", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tried_ = false;
    testing::TempDir dir;
    std::string cur = dir / "prog", next = dir / "prog.new", old = dir / "prog.old";
    testing::WriteAll(cur, "v1");
    testing::WriteAll(next, "v2");
    auto rename = [&](const std::string& from, const std::string& to) -> Status {
      if (c.refuse(from, to)) return Fail(from + ": refused");
      EXPECT_TRUE(platform::Exists(cur) || to == cur) << "no program under the name before " << from << " -> " << to;
      return platform::RenameReplace(from, to);
    };
    auto s = Replace(cur, next, old, rename);
    EXPECT_EQ(bool(s), c.ok);
    EXPECT_EQ(testing::ReadAll(cur), c.current);
    EXPECT_EQ(testing::ReadAll(old), c.old);
  }
}

// TryLock

TEST(TryLock, FreePathTakesWithOwnPidAndReleaseFreesIt) {
  testing::TempDir dir;
  std::string path = dir / "locks/chat.lock";
  Lock l = TryLock(path);
  ASSERT_TRUE(l.taken);
  EXPECT_EQ(testing::ReadAll(path), std::to_string(platform::CurrentPid()));
  EXPECT_FALSE(TryLock(path).taken);  // the holder (this process) is alive
  l.release();
  EXPECT_FALSE(platform::Exists(path));
  Lock again = TryLock(path);
  EXPECT_TRUE(again.taken);
  again.release();
}

TEST(TryLock, NotTakenWhenFolderCannotBeMade) {
  testing::TempDir dir;
  testing::WriteAll(dir / "file", "x");
  Lock l = TryLock(dir / "file/sub/a.lock");
  EXPECT_FALSE(l.taken);
  l.release();  // harmless when not taken
}

TEST(TryLock, StalenessByOwnerAndAge) {
  const std::string self = std::to_string(platform::CurrentPid());
  const std::string ended = std::to_string(endedPid());
  struct Case {
    std::string name, content;
    std::chrono::seconds age;
    bool taken;
  };
  const Case cases[] = {
      {"ended owner, fresh", ended, 0s, true},
      {"live owner, fresh", self, 0s, false},
      {"live owner, refreshed 10 s ago", self, 10s, false},
      {"live owner, untouched past the limit", self, 1501s, true},
      {"live owner with white space", " " + self + "\n", 0s, false},
      {"empty", "", 0s, false},
      {"zero", "0", 0s, false},
      {"negative", "-5", 0s, false},
      {"text", "held by someone", 0s, false},
      {"pid then text", self + "x", 100s, false},
      {"empty past the limit", "", 1501s, true},
      {"zero past the limit", "0", 1600s, true},
      {"text past the limit", "abc", 1501s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir / "x.lock";
    testing::WriteAll(path, c.content);
    ASSERT_TRUE(platform::SetFileTimes(path, platform::Now() - c.age));
    Lock l = TryLock(path);
    EXPECT_EQ(l.taken, c.taken);
    EXPECT_EQ(testing::ReadAll(path), l.taken ? self : c.content);
    l.release();
  }
}

TEST(TryLock, LiveHolderProcessIsRespectedUntilStale) {
  testing::TempDir dir;
  std::string lock = dir / "h.lock", ready = dir / "ready", go = dir / "go";
  auto pid = platform::StartDetached(testing::SelfPath(), testing::ChildArgs("hold-lock", {lock, ready, go}));
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return platform::Exists(ready); }, 60s));
  EXPECT_EQ(testing::ReadAll(lock), std::to_string(*pid));
  EXPECT_FALSE(TryLock(lock).taken);
  ASSERT_TRUE(platform::SetFileTimes(lock, platform::Now() - 10s));
  EXPECT_FALSE(TryLock(lock).taken);
  ASSERT_TRUE(platform::SetFileTimes(lock, platform::Now() - 1501s));
  Lock mine = TryLock(lock);
  EXPECT_TRUE(mine.taken);
  EXPECT_TRUE(processRunning(*pid));
  testing::WriteAll(go, "");
  EXPECT_TRUE(testing::WaitUntil([&] { return !processRunning(*pid); }, 60s));
}

TEST(TryLock, HolderThatEndedIsBrokenAtOnce) {
  testing::TempDir dir;
  std::string lock = dir / "h.lock";
  auto res = platform::Run({.program = testing::SelfPath(), .args = testing::ChildArgs("take-and-exit", {lock})});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->exit_code, 0);
  ASSERT_TRUE(platform::Exists(lock));
  Lock l = TryLock(lock);
  EXPECT_TRUE(l.taken);
  l.release();
}

TEST(TryLock, RacingProcessesNeverHoldItTogether) {
  testing::TempDir dir;
  std::string lock = dir / "race.lock", log = dir / "log", done = dir / "done";
  constexpr int kProcs = 32;
  for (int i = 0; i < kProcs; ++i) {
    auto pid = platform::StartDetached(
        testing::SelfPath(), testing::ChildArgs("lock-racer", {lock, log, done, std::to_string(kProcs)}));
    ASSERT_TRUE(pid) << pid.error().message();
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return countLines(done) >= kProcs; }, 240s));
  EXPECT_EQ(testing::ReadAll(done), [] {
    std::string s;
    for (int i = 0; i < kProcs; ++i) s += "ok\n";
    return s;
  }());
  std::istringstream in(testing::ReadAll(log));
  std::string what, pid, holder;
  int enters = 0;
  while (in >> what >> pid) {
    if (what == "enter") {
      ASSERT_EQ(holder, "") << "entered by " << pid << " while held by " << holder;
      holder = pid;
      ++enters;
    } else {
      ASSERT_EQ(what, "leave");
      ASSERT_EQ(holder, pid);
      holder.clear();
    }
  }
  EXPECT_EQ(enters, kProcs);
}

TEST(TryLock, StaleLockRacedByEightProcessesNeverHasTwoHolders) {
  // Fewer rounds where each process start is dear (Windows under Wine).
  constexpr int kRacers = 8;
  const int kRounds = text::EndsWith(platform::ProgramFileName(), ".exe") ? 12 : 30;
  const std::string ended = std::to_string(endedPid());
  int maxHolders = 0, rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir dir;
    const std::string lock = dir / "locks/chat.lock", ready = dir / "ready", go = dir / "go", tried = dir / "tried";
    // Stale both ways in turn: a holder that ended, and a live one silent past the limit.
    ASSERT_TRUE(platform::MakeDirs(dir / "locks"));
    if (round % 2 == 0) {
      testing::WriteAll(lock, ended);
    } else {
      testing::WriteAll(lock, std::to_string(platform::CurrentPid()));
      ASSERT_TRUE(platform::SetFileTimes(lock, platform::Now() - 1600s));
    }
    std::vector<std::vector<std::string>> children;
    for (int i = 0; i < kRacers; ++i) {
      children.push_back(testing::ChildArgs("lock-once", {lock, ready, go, tried, std::to_string(kRacers)}));
    }
    std::thread opener([&] {
      testing::WaitUntil([&] { return countLines(ready) >= kRacers; }, 180s);
      testing::WriteAll(go, "");
    });
    auto results = runAll(children);
    opener.join();
    int holders = 0;
    for (const auto& r : results) {
      ASSERT_EQ(r.exit_code, 0) << r.output;
      ASSERT_TRUE(r.output == "taken" || r.output == "free") << r.output;
      holders += r.output == "taken";
    }
    maxHolders = std::max(maxHolders, holders);
    EXPECT_LE(holders, 1) << "round " << round;
    // The holder released it; where a release lost its race for the file (a loaded Windows
    // retries a refused rename for about a second), what is left is broken by the next taker.
    // Unless the ended holder's pid went to a new process meanwhile (Wine reuses pids at
    // once): then the lock rightly looks live.
    if (platform::Exists(lock)) {
      wrapper::Lock again = wrapper::TryLock(lock);
      if (!again.taken) {
        std::string left = testing::ReadAll(lock);
        char* end = nullptr;
        long long pid = std::strtoll(left.c_str(), &end, 10);
        EXPECT_TRUE(end != left.c_str() && processRunning(pid))
            << "round " << round << ": a lock left behind that nobody can take (" << left << ")";
      }
      if (again.taken) again.release();
    }
    ++rounds;
  }
  std::printf("stale-lock race: %d rounds of %d racers, at most %d holder(s)\n", rounds, kRacers, maxHolders);
}

TEST(TryLock, ReleaseLeavesALockThatIsNoLongerOurs) {
  testing::TempDir dir;
  const std::string path = dir / "chat.lock";
  Lock l = TryLock(path);
  ASSERT_TRUE(l.taken);
  EXPECT_EQ(l.path, path);
  // Broken as stale meanwhile and taken by another process.
  testing::WriteAll(path, "4242");
  l.release();
  EXPECT_EQ(testing::ReadAll(path), "4242");
}

TEST(TryLockOwn, BreaksOnlyItsOwnStaleLockAndNeverThroughALink) {
  testing::TempDir dir;
  const std::string rel = "spool/locks/claude-c1.lock";
  Lock l = TryLockOwn(dir.path(), rel);
  ASSERT_TRUE(l.taken);
  EXPECT_FALSE(TryLockOwn(dir.path(), rel).taken) << "our live lock";
  // Stale by age: ours is broken, another account's is left as it is.
  ASSERT_TRUE(platform::SetFileTimes(dir / rel, platform::Now() - std::chrono::seconds(kLockStaleSeconds + 10)));
  platform::SetAccountForTesting("S-1-5-21-9");
  EXPECT_FALSE(TryLockOwn(dir.path(), rel).taken);
  platform::SetAccountForTesting("");
  EXPECT_TRUE(platform::Exists(dir / rel));
  Lock again = TryLockOwn(dir.path(), rel);
  ASSERT_TRUE(again.taken) << "our own stale lock";
  again.release();
  EXPECT_FALSE(platform::Exists(dir / rel));
  // A linked locks folder: no lock is made or broken through it.
  ASSERT_TRUE(platform::MakeDirs(dir / "elsewhere"));
  ASSERT_TRUE(platform::MakeDirs(dir / "spool2"));
  ASSERT_TRUE(testing::MakeLink(dir / "spool2", "locks", "../elsewhere"));
  EXPECT_FALSE(TryLockOwn(dir.path(), "spool2/locks/claude-c1.lock").taken);
  EXPECT_TRUE(platform::ListDir(dir / "elsewhere")->empty());
}

TEST(RefreshLock, TouchesOnlyOurOwnLock) {
  testing::TempDir dir;
  const std::string path = dir / "helper.lock";
  Lock l = TryLock(path);
  ASSERT_TRUE(l.taken);
  ASSERT_TRUE(platform::SetFileTimes(path, platform::Now() - 1400s));
  ASSERT_TRUE(RefreshLock(path));
  EXPECT_LT(platform::Now() - *platform::ModTime(path), 60s);
  testing::WriteAll(path, "4242");
  ASSERT_TRUE(platform::SetFileTimes(path, platform::Now() - 1400s));
  auto lost = RefreshLock(path);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kLockLost)) << lost.error().message();
  EXPECT_GT(platform::Now() - *platform::ModTime(path), 1000s);
  EXPECT_FALSE(RefreshLock(dir / "missing.lock"));
}

// ownerRunning, processRunning

TEST(OwnerRunning, ReadsThePidOrRespectsWhatItCannotTell) {
  const std::string self = std::to_string(platform::CurrentPid());
  EXPECT_TRUE(ownerRunning(self));
  EXPECT_TRUE(ownerRunning("\t" + self + " \r\n"));
  EXPECT_FALSE(ownerRunning(std::to_string(endedPid())));
  for (const char* unknown : {"", "  ", "0", "-1", "abc", "12 34", "0x10"}) {
    EXPECT_TRUE(ownerRunning(unknown)) << '"' << unknown << '"';
  }
}

TEST(ProcessRunning, SelfYesEndedNo) {
  EXPECT_TRUE(processRunning(platform::CurrentPid()));
  EXPECT_FALSE(processRunning(endedPid()));
  EXPECT_FALSE(processRunning(0));
  EXPECT_FALSE(processRunning(-1));
}

}  // namespace
}  // namespace quorvane::wrapper
