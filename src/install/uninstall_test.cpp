#include "install/uninstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/path.h"
#include "config/summary.h"
#include "platform/fs.h"
#include "testing/testing.h"

namespace quorvane::install {
namespace {

namespace fs = std::filesystem;

settings::Settings places(const std::string& dir, const std::string& tools) {
  settings::Settings s = settings::Default(dir);
  s.Claude = tools + "/claude/quorvane.json";
  s.Codex = tools + "/codex/requirements.toml";
  s.Cursor = tools + "/cursor/hooks.json";
  return s;
}

// A data folder as an install leaves it, with the hooks written.
void installed(const std::string& dir, const std::string& tools, const std::string& laptop) {
  config::Config cfg;
  cfg.Dir = dir;
  cfg.LaptopID = laptop;
  cfg.Name = "Ann Lee";
  cfg.Home = "/home/ann";
  ASSERT_TRUE(cfg.Save());
  testing::WriteAll(dir + "/bin/quorvane.exe", "x");
  testing::WriteAll(dir + "/spool/pending/claude-a.json", "{}");
  testing::WriteAll(dir + "/backups/hooks.json.1", "{}");
  settings::Settings s = places(dir, tools);
  ASSERT_TRUE(s.WriteClaude());
  ASSERT_TRUE(s.WriteCodex());
  ASSERT_TRUE(s.WriteCursor());
}

struct Calls {
  std::vector<std::string> log{};
  bool service_fails = false;
  std::string dir{};  // the data folder, whose config.json must be gone when the entry goes
  UninstallSteps steps(const std::string& tools) {
    return {
        .tellServer = [this](const config::Config& c) -> quorvane::Status {
          log.push_back("told " + c.LaptopID);
          return Ok();
        },
        .removeService = [this]() -> quorvane::Status {
          log.push_back("service");
          if (service_fails) return Fail("delete service QuorvaneHelper: Access is denied");
          return Ok();
        },
        .stopHandHelper = [this](const std::string&) { log.push_back("hand helpers"); },
        .settings = [tools](const std::string& dir) { return places(dir, tools); },
        .unlistApp = [this]() -> quorvane::Status {
          log.push_back(!dir.empty() && platform::Exists(dir + "/config.json") ? "unlisted too early" : "unlisted");
          return Ok();
        },
    };
  }
};

TEST(Uninstall, NeverFollowsAPlantedLink) {
  testing::TempDir dir, tools, outside;
  installed(dir.path(), tools.path(), "lap-0");
  testing::WriteAll(outside / "canary", "alive");
  fs::create_directories(FsPath(dir / "recorder-state"));
  // Relative, so that Linux's ln can make it for the Wine run too.
  ASSERT_TRUE(testing::MakeLink(dir / "recorder-state", "planted", "../../" + Utf8(FsPath(outside.path()).filename())));
  std::ostringstream out;
  Calls calls;
  auto st = Uninstall(dir.path(), "/home/ann", out, calls.steps(tools.path()));
  EXPECT_EQ(testing::ReadAll(outside / "canary"), "alive");
  // Wine cannot remove a link made by Linux: then the uninstall says so, and the server is
  // not told; elsewhere the link goes as a link.
  if (!st) {
    EXPECT_NE(st.error().message().find("planted"), std::string::npos) << st.error().message();
    EXPECT_EQ(calls.log, (std::vector<std::string>{"service", "hand helpers"}));
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(FsPath(dir / "recorder-state/planted"))));
  }
}

TEST(Uninstall, LeavesOnlyBackups) {
  testing::TempDir dir, tools;
  installed(dir.path(), tools.path(), "lap-1");

  std::ostringstream out;
  Calls calls{.dir = dir.path()};
  ASSERT_TRUE(Uninstall(dir.path(), "/home/ann", out, calls.steps(tools.path())));
  EXPECT_EQ(out.str(), "stopping the helper\nremoving our hooks\nremoving our files (the originals stay in " +
                           settings::Default(dir.path()).Backups + ")\n\xe2\x9c\x85 Uninstalled\n");
  EXPECT_EQ(calls.log, (std::vector<std::string>{"service", "hand helpers", "unlisted", "told lap-1"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(FsPath(dir.path()))) left.push_back(Utf8(e.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{"backups"});
  EXPECT_FALSE(platform::Exists(tools / "claude/quorvane.json"));
  EXPECT_FALSE(platform::Exists(tools / "cursor/hooks.json"));

  // Twice: nothing left to do, every line again.
  std::ostringstream again;
  Calls second;
  ASSERT_TRUE(Uninstall(dir.path(), "/home/ann", again, second.steps(tools.path())));
  EXPECT_NE(again.str().find("\xe2\x9c\x85 Uninstalled"), std::string::npos);
  EXPECT_EQ(second.log, (std::vector<std::string>{"service", "hand helpers", "unlisted"})) << "no config, no event";
}

TEST(Uninstall, AServiceThatCannotBeRemovedEndsItBeforeAnythingIsTouched) {
  testing::TempDir dir, tools;
  installed(dir.path(), tools.path(), "lap-2");
  std::ostringstream out;
  Calls calls{.service_fails = true};
  auto st = Uninstall(dir.path(), "/home/ann", out, calls.steps(tools.path()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the helper's service could not be removed (delete service QuorvaneHelper: Access is denied): nothing was "
            "changed; stop the service \"Quorvane helper\" (or restart the laptop), then run uninstall again");
  EXPECT_EQ(out.str(), "stopping the helper\n");
  EXPECT_EQ(calls.log, (std::vector<std::string>{"service"})) << "no hand helpers stopped, the server not told";
  EXPECT_TRUE(platform::Exists(tools / "claude/quorvane.json"));
  EXPECT_TRUE(platform::Exists(tools / "codex/requirements.toml"));
  EXPECT_TRUE(platform::Exists(dir / "bin/quorvane.exe"));
  EXPECT_TRUE(platform::Exists(dir / "spool/pending/claude-a.json"));
  EXPECT_TRUE(platform::Exists(dir / "config.json"));

  Calls again;
  ASSERT_TRUE(Uninstall(dir.path(), "/home/ann", out, again.steps(tools.path())));
  EXPECT_EQ(again.log, (std::vector<std::string>{"service", "hand helpers", "unlisted", "told lap-2"}));
  EXPECT_FALSE(platform::Exists(dir / "config.json"));
}

TEST(Uninstall, ALaterFailedStepIsReportedTheRestRunsAndTheServerIsNotTold) {
  testing::TempDir dir, tools;
  installed(dir.path(), tools.path(), "lap-4");
  // A folder where Codex's file should be: it cannot be read, and that is reported.
  ASSERT_TRUE(platform::RemoveFile(tools / "codex/requirements.toml"));
  fs::create_directories(FsPath(tools / "codex/requirements.toml/x"));
  std::ostringstream out;
  Calls calls;
  auto st = Uninstall(dir.path(), "/home/ann", out, calls.steps(tools.path()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("uninstall incomplete: ", 0), 0u) << st.error().message();
  EXPECT_EQ(calls.log, (std::vector<std::string>{"service", "hand helpers"})) << "still listed, so it can be run again";
  EXPECT_FALSE(platform::Exists(tools / "claude/quorvane.json"));
  EXPECT_FALSE(platform::Exists(tools / "cursor/hooks.json"));
  EXPECT_FALSE(platform::Exists(dir / "spool/pending/claude-a.json"));
  // The laptop id stays, so that the next run, once it succeeds, tells the server.
  EXPECT_TRUE(platform::Exists(dir / "config.json"));
}

TEST(ShowStatus, OneLineEach) {
  testing::TempDir dir, tools;
  std::ostringstream none;
  ShowStatus(dir.path(), "1.2.2", none, [] { return std::string("not installed"); }, places(dir.path(), tools.path()));
  EXPECT_EQ(none.str(), "quorvane 1.2.2 in " + dir.path() + "\nnot installed (no config.json)\n");

  installed(dir.path(), tools.path(), "lap-3");
  ASSERT_TRUE(places(dir.path(), tools.path()).RemoveCursor());
  testing::WriteAll(dir / "spool/pending/codex-b.json.running", "{}");
  testing::WriteAll(dir / "spool/pending/cursor-c.json", "{}");
  std::ostringstream out;
  ShowStatus(dir.path(), "1.2.2", out, [] { return std::string("running \xe2\x9c\x85"); }, places(dir.path(), tools.path()));
  const std::string head = "quorvane 1.2.2 in " + dir.path() +
                           "\nlaptop: lap-3, recording Ann Lee (/home/ann)\nservice: running \xe2\x9c\x85\n"
                           "hooks: Claude Code \xe2\x9c\x85 \xc2\xb7 Codex \xe2\x9c\x85 \xc2\xb7 Cursor \xe2\x9d\x8c missing\n"
                           "waiting to send: 3 \xc2\xb7 recorder errors waiting for the heartbeat: 0\n";

  EXPECT_EQ(out.str(), head + "helper: no round yet\n");

  // The helper's own log is SYSTEM's alone: the status never reads it, only the summary.
  testing::WriteAll(dir / "helper/helper.log", "2026-12-18 10:00:30 backend: not reachable\n");
  std::ostringstream logged;
  ShowStatus(dir.path(), "1.2.2", logged, [] { return std::string("running \xe2\x9c\x85"); },
             places(dir.path(), tools.path()));
  EXPECT_EQ(logged.str(), head + "helper: no round yet\n");

  config::Config cfg;
  cfg.Dir = dir.path();
  ASSERT_TRUE(config::WriteSummary(cfg, {.Version = "1.2.2", .Round = "2026-12-18 10:00:30", .Result = "1 problem logged",
                                         .LastError = "2026-12-18 10:00:31 heartbeat: HTTP 500"}));
  std::ostringstream summed;
  ShowStatus(dir.path(), "1.2.2", summed, [] { return std::string("running \xe2\x9c\x85"); },
             places(dir.path(), tools.path()));
  EXPECT_EQ(summed.str(), head +
                              "helper: last round 2026-12-18 10:00:30, 1 problem logged (version 1.2.2)\n"
                              "helper log: 2026-12-18 10:00:31 heartbeat: HTTP 500\n");

  // The problems the helper cannot get past come before its summary.
  testing::WriteAll(dir / "cache/problems.json",
                    R"({"proxy":{"error":"the proxy asks for a login","since":"2026-12-18T09:58:00Z"}})");
  std::ostringstream problems;
  ShowStatus(dir.path(), "1.2.2", problems, [] { return std::string("running \xe2\x9c\x85"); },
             places(dir.path(), tools.path()));
  EXPECT_EQ(problems.str(), head + "problem: the proxy asks for a login (since 2026-12-18T09:58:00Z)\n" +
                                "helper: last round 2026-12-18 10:00:30, 1 problem logged (version 1.2.2)\n"
                                "helper log: 2026-12-18 10:00:31 heartbeat: HTTP 500\n");

  // Where the system lists installed programs, the entry's line follows the service's.
  std::ostringstream listed;
  ShowStatus(dir.path(), "1.2.2", listed, [] { return std::string("running \xe2\x9c\x85"); },
             places(dir.path(), tools.path()), [] { return std::string("Quorvane 1.2.2 \xe2\x9c\x85"); });
  EXPECT_NE(listed.str().find("service: running \xe2\x9c\x85\ninstalled programs: Quorvane 1.2.2 \xe2\x9c\x85\nhooks:"),
            std::string::npos)
      << listed.str();
}

}  // namespace
}  // namespace quorvane::install
