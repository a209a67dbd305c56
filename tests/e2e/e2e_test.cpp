// The built program as the AI tools and the hook start it, with a stand-in recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/process.h"
#include "testing/testing.h"
#include "wrapper/env.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data folder with the program in its bin folder, a configuration whose claude recorder
// is the stand-in, and a pre-install snapshot of an empty home.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path program = FsPath(testing::ProgramPath());
    fs::create_directories(FsPath(data / "bin"));
    exe = data / ("bin/" + Utf8(program.filename()));
    fs::copy_file(program, FsPath(exe));
    fs::create_directories(FsPath(home.path()));
    cfg.Dir = data.path();
    cfg.LangfuseURL = "http://127.0.0.1:9";
    cfg.PublicKey = "pk-lf-e2e";
    cfg.SecretKey = "sk-lf-e2e";
    cfg.LaptopID = "lap-e2e";
    cfg.Name = "Ada Lovelace";
    cfg.NameSlug = "ada-lovelace";
    cfg.Home = home.path();
    cfg.Python = QUORVANE_FAKE_RECORDER;
    cfg.Recorders = {{"claude", rec.path()}};
    ASSERT_TRUE(cfg.Save());
    auto snap = run({"snapshot-existing"});
    ASSERT_EQ(snap.exit_code, 0) << snap.output;
  }

  platform::RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    platform::RunRequest req;
    req.program = exe;
    req.args = args;
    req.stdin_bytes = input;
    req.capture = platform::Capture::kCombined;
    req.timeout = 60s;
    auto r = platform::Run(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::RunResult{};
  }

  testing::TempDir data, home, rec;
  std::string exe;
  config::Config cfg;
};

TEST_F(Installed, HookEventReachesTheRecorderThroughTheDetachedDrain) {
  const std::string folder = home / "scratch";
  fs::create_directories(FsPath(folder));
  const std::string event = json::Write(json::Value(json::Object{
      {"session_id", "e2e-1"}, {"transcript_path", home / "t.jsonl"}, {"cwd", folder}, {"hook_event_name", "Stop"}}));

  auto hook = run({"hook", "claude"}, event);
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.output, "{}\n");

  const std::string log = cfg.Path({"logs", "claude.log"});
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ReadAll(rec / "log") == "start\nend\n" && fs::exists(FsPath(log)); }, 60s))
      << "recorder log: " << testing::ReadAll(rec / "log") << " hook.log: "
      << testing::ReadAll(cfg.Path({"logs", "hook.log"}));
  ASSERT_TRUE(testing::WaitUntil([&] { return !fs::exists(FsPath(cfg.Path({"spool", "locks", "claude-e2e-1.lock"}))); }, 60s));

  EXPECT_EQ(testing::ReadAll(rec / "stdin-0"), event);
  auto lines = text::Split(testing::ReadAll(log), '\n');
  ASSERT_EQ(lines.size(), 2u) << testing::ReadAll(log);  // one line and its line feed
  EXPECT_TRUE(text::EndsWith(lines[0], " err=<nil>")) << lines[0];
  EXPECT_NE(lines[0].find(" e2e-1 Stop "), std::string::npos) << lines[0];

  auto got = text::Split(testing::ReadAll(rec / "env-0"), '\n');
  for (const auto& entry : wrapper::RecorderEnv(cfg, "claude", "none", "none", "", "scratch", "", "")) {
    EXPECT_EQ(std::count(got.begin(), got.end(), entry), 1) << entry;
  }
  EXPECT_FALSE(fs::exists(FsPath(cfg.Path({"spool", "pending", "claude-e2e-1.json"}))));
  EXPECT_FALSE(fs::exists(FsPath(cfg.Path({"spool", "pending", "claude-e2e-1.json.running"}))));
}

TEST_F(Installed, DrainRunsOnlyWithAKnownToolAndAChat) {
  ASSERT_TRUE(fs::create_directories(FsPath(cfg.Path({"spool", "pending"}))));
  testing::WriteAll(cfg.Path({"spool", "pending", "claude-c.json"}), "{}");
  // A chat id with a separator would reach files outside the spool's names.
  testing::WriteAll(cfg.Path({"spool", "pending", "claude-x", "y.json"}), "{}");
  for (std::vector<std::string> args : {std::vector<std::string>{"drain"}, {"drain", "claude"},
                                        {"drain", "claude", "c", "extra"}, {"drain", "Claude", "c"},
                                        {"drain", "claude", "x/y"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << text::Join(args, " ");
    EXPECT_EQ(r.output, "") << text::Join(args, " ");
  }
  EXPECT_FALSE(fs::exists(FsPath(rec / "log")));

  auto r = run({"drain", "claude", "c"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(testing::ReadAll(rec / "log"), "start\nend\n");

  // Without a readable configuration a drain ends quietly.
  fs::remove(FsPath(cfg.Path("config.json")));
  testing::WriteAll(cfg.Path({"spool", "pending", "claude-c.json"}), "{}");
  r = run({"drain", "claude", "c"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(testing::ReadAll(rec / "log"), "start\nend\n");
}

}  // namespace
}  // namespace quorvane
