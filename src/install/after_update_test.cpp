// The set-up of a newly started program, with fake network steps in a temporary folder.
#include "install/after_update.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "config/update.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "testing/testing.h"

namespace quorvane::install {
namespace {

// Sits as the cause inside a wrapped error. The fake `unreachable` check looks for it with Is, so
// the text put in front of it plays no part.
const Error kUnreachable{"not reachable"};

// One temporary installation with its configuration, plus what the fake steps record. The closures
// made by steps() keep a pointer to this object, so it must outlive them. An empty fail_at lets
// the steps succeed; a step's name in it makes that one fail.
struct Fixture {
  testing::TempDir dir, home, tools;
  config::Config cfg;
  std::string program, fail_at, log;
  bool unreachable = false;
  std::vector<std::pair<std::string, json::Value>> events;
  std::vector<std::string> listed;  // the versions written into the installed programs' entry

  // Builds the state right after an update swapped the programs: 1.2.2 in place, 1.2.1 kept as
  // ".old", and the saved configuration still at 1.2.1. The file contents name their version, so a
  // test can tell which program ended up where.
  Fixture() {
    cfg.Dir = dir.path();
    cfg.Home = home.path();
    cfg.Name = "Dev Example";
    cfg.Version = "1.2.1";
    EXPECT_TRUE(platform::MakeDirs(dir / "bin"));
    EXPECT_TRUE(cfg.Save());
    program = dir / "bin/quorvane";
    testing::WriteAll(program, "program 1.2.2");
    testing::WriteAll(program + ".old", "program 1.2.1");
  }
  // fail_at and unreachable are read when a step runs, not when the steps are made. A test may
  // therefore change them between two calls of AfterUpdate.
  AfterUpdateSteps steps() {
    auto step = [this](const std::string& what) -> Status {
      if (fail_at != what) return Ok();
      // Keeps kUnreachable as the cause, which separates this failure from the plain HTTP 400
      // below: the first leads to a later try, the second to going back.
      if (unreachable) return Fail(Error::WithCause(what + ": not reachable: connection refused", kUnreachable));
      return Fail(what + ": HTTP 400");
    };
    AfterUpdateSteps s;
    s.runtimes = [step](const std::string& d, std::ostream& out) -> Result<std::pair<std::string, std::string>> {
      // Written before the step can fail, so progress reaches the log in either case.
      out << "    node ok\n";
      if (auto st = step("runtimes"); !st) return std::unexpected(st.error());
      return std::pair{d + "/runtime/node", d + "/runtime/python"};
    };
    s.registerLaptop = [step](config::Config&) { return step("register"); };
    s.selftest = [step](const config::Config&) { return step("selftest"); };
    s.event = [this](const config::Config&, std::string_view type, const json::Value& d) {
      events.emplace_back(std::string(type), d);
      return Ok();
    };
    s.unreachable = [](const Error& e) { return e.Is(kUnreachable); };
    // Starts from the defaults and moves the three tools' settings files below the temporary tools
    // folder, so the set-up does not use the default places for them.
    s.settings = [this](const std::string& d) {
      settings::Settings st = settings::Default(d);
      st.Claude = tools / "claude/managed-settings.d/quorvane.json";
      st.Codex = tools / "codex/requirements.toml";
      st.Cursor = tools / "cursor/hooks.json";
      return st;
    };
    s.elevated = [] { return true; };
    s.program = program;
    s.out = [this](std::string_view l) { log += l; };
    s.listApp = [this](const platform::AppsEntry& e) -> Status {
      listed.push_back(e.displayVersion + " " + e.displayIcon);
      return Ok();
    };
    return s;
  }
  // Records an update from 1.2.1 to 1.2.2 made just now. A failing ASSERT leaves this helper only;
  // the test itself goes on.
  void freshUpdate() { ASSERT_TRUE(config::WriteUpdate(cfg, {"1.2.1", "1.2.2", platform::Now(), ""})); }
  // Reads the version back from disk, not from cfg in memory. "unreadable" keeps a failed load
  // apart from the empty version that going back leaves.
  std::string stored() {
    auto c = config::Load(cfg.Dir);
    return c ? c->Version : "unreadable";
  }
};

// The stored 1.2.1 differs from the running 1.2.2, so the set-up runs; once 1.2.2 is stored, the
// same call has nothing to do.
TEST(AfterUpdate, SetsUpTheNewVersionAndLogsBothLines) {
  Fixture f;
  f.freshUpdate();
  auto r = AfterUpdate(f.cfg, "1.2.2", f.steps());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, SetUp::kDone);
  EXPECT_EQ(f.stored(), "1.2.2");
  EXPECT_NE(f.log.find(" setting up version 1.2.2 (was \"1.2.1\")\n"), std::string::npos) << f.log;
  EXPECT_NE(f.log.find(" version 1.2.2 set up\n"), std::string::npos) << f.log;
  EXPECT_NE(f.log.find("    node ok"), std::string::npos) << f.log;
  // The log file must hold exactly the text handed to `out`, with no line in just one of them.
  EXPECT_EQ(testing::ReadAll(f.dir / "helper/helper.log"), f.log);
  // Settings > Apps and device management see the new version.
  EXPECT_EQ(f.listed, std::vector<std::string>{"1.2.2 " + Utf8(FsPath(f.program).make_preferred())});
  // Equal versions: nothing to do, no log line.
  f.log.clear();
  EXPECT_EQ(*AfterUpdate(f.cfg, "1.2.2", f.steps()), SetUp::kNothing);
  EXPECT_EQ(f.log, "");
}

// Covers both halves of going back: the failed 1.2.2 is replaced, then the restored 1.2.1 starts
// and fails at the same step without being replaced in turn.
TEST(AfterUpdate, AFailedSetUpOfAFreshUpdateRollsBack) {
  Fixture f;
  f.freshUpdate();
  f.fail_at = "selftest";
  auto r = AfterUpdate(f.cfg, "1.2.2", f.steps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update to 1.2.2 failed, 1.2.1 is back: selftest: HTTP 400");
  EXPECT_EQ(testing::ReadAll(f.program), "program 1.2.1");
  EXPECT_EQ(testing::ReadAll(f.program + ".bad"), "program 1.2.2");
  EXPECT_TRUE(f.listed.empty()) << "a failed set-up leaves the entry at the version that runs again";
  // The emptied version equals no real one, so the restored 1.2.1 does not count as already set
  // up.
  EXPECT_EQ(f.stored(), "");
  auto [u, ok] = config::ReadUpdate(f.cfg);
  EXPECT_EQ(u.Failed, "selftest: HTTP 400");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].first, "update_failed");
  EXPECT_TRUE(f.events[0].second.Find("restored")->as_bool());
  // The restored 1.2.1 sets itself up again; its own failure is reported and it runs on.
  testing::WriteAll(f.program + ".old", "program 1.2.0");
  // fail_at still names the self-test, so this run fails as well. The ".old" file written above
  // offers something to go back to, and the unchanged program shows that it was not used.
  auto again = AfterUpdate(f.cfg, "1.2.1", f.steps());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, SetUp::kFailedRunsOn);
  EXPECT_EQ(testing::ReadAll(f.program), "program 1.2.1");
  EXPECT_EQ(f.events.back().first, "setup_failed");
  EXPECT_NE(f.log.find("setting up version 1.2.1: selftest: HTTP 400 (the helper runs anyway)"), std::string::npos);
}

// With no ".old" file there is nothing to restore. The error must then carry both reasons, the
// event must say restored is false, and 1.2.2 must stay in place.
TEST(AfterUpdate, WithoutAnOldProgramGoingBackFailsToo) {
  Fixture f;
  f.freshUpdate();
  ASSERT_TRUE(platform::RemoveFile(f.program + ".old"));
  f.fail_at = "register";
  auto r = AfterUpdate(f.cfg, "1.2.2", f.steps());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("update to 1.2.2 failed and going back failed too: register: HTTP 400; "
                                              "going back failed too: "))
      << r.error().message();
  EXPECT_FALSE(f.events[0].second.Find("restored")->as_bool());
  EXPECT_EQ(testing::ReadAll(f.program), "program 1.2.2");
}

// A server that can't be reached says nothing about the new program, so this ends as kLater: no
// event, no going back.
TEST(AfterUpdate, AnUnreachableServerIsTriedAgainLaterNotRolledBack) {
  Fixture f;
  f.freshUpdate();
  f.fail_at = "register";
  f.unreachable = true;
  auto r = AfterUpdate(f.cfg, "1.2.2", f.steps());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, SetUp::kLater);
  EXPECT_EQ(testing::ReadAll(f.program), "program 1.2.2");
  // The old version stays stored, so the two versions still differ and the next call does the
  // set-up again.
  EXPECT_EQ(f.stored(), "1.2.1");
  EXPECT_TRUE(f.events.empty());
  // The next try (the helper holds the lock by then) finishes it.
  f.fail_at.clear();
  EXPECT_EQ(*AfterUpdate(f.cfg, "1.2.2", f.steps(), true), SetUp::kDone);
  EXPECT_EQ(f.stored(), "1.2.2");
}

// Calls 0, 1 and 2 pass while the version is not marked healthy; the fourth goes back, with an
// error that speaks of 3 starts.
TEST(StartGuard, RollsBackTheStartAfterTheThirdWithoutHealth) {
  Fixture f;
  f.freshUpdate();
  for (int i = 0; i < kHealthyWithin; ++i) ASSERT_TRUE(StartGuard(f.cfg, "1.2.2", f.steps())) << i;
  auto s = StartGuard(f.cfg, "1.2.2", f.steps());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "update to 1.2.2 failed, 1.2.1 is back: version 1.2.2 did not mark itself healthy within 3 starts");
  EXPECT_EQ(testing::ReadAll(f.program), "program 1.2.1");
  // A healthy version is never counted.
  Fixture g;
  g.freshUpdate();
  ASSERT_TRUE(config::MarkHealthy(g.cfg, "1.2.2"));
  // Five calls go beyond that limit, so a start counted in spite of the health mark would show up
  // here.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(StartGuard(g.cfg, "1.2.2", g.steps()));
  EXPECT_EQ(testing::ReadAll(g.program), "program 1.2.2");
}

}  // namespace
}  // namespace quorvane::install
