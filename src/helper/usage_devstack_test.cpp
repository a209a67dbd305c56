// Usage readings through the helper's rounds to devstack's Langfuse: the status line's
// saved reading and Claude Code's cache, and a refused send that leaves the reading due.
#include <gtest/gtest.h>

#include <fstream>

#include "helper/usage.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/system.h"
#include "testing/testing.h"
#include "wrapper/files.h"

namespace quorvane::helper {
namespace {

using json::Value;

const std::string kFixtures = QUORVANE_FIXTURES;

// Runs the helper against a live devstack with its own data and home folders per test, so state
// carries over between rounds of one test but never between tests. Time comes from now_, which
// stands still except when the helper sleeps.
class UsageRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string port_file = platform::Getenv("DEVSTACK_PORT_FILE");
    std::ifstream in(port_file);
    int port = 0;
    // GoogleTest still calls TearDown after a skip here, with base_ left empty.
    if (port_file.empty() || !(in >> port)) GTEST_SKIP() << "no devstack running: run under ctest";
    base_ = "http://127.0.0.1:" + std::to_string(port);
    cfg_.Dir = data_.path();
    cfg_.Home = home_.path();
    cfg_.BackendURL = cfg_.LangfuseURL = base_;
    cfg_.HelperToken = "devstack-token";
    cfg_.PublicKey = "pk-lf-devstack";
    cfg_.SecretKey = "sk-lf-devstack";
    cfg_.NameSlug = "dev-example";
    // The devstack's spans are not cleared between tests; this unique ID is what events() uses to
    // pick out the test's own.
    cfg_.LaptopID = testing::UniqueName(std::string("usage-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(preinstall::Snapshot{}.Save(data_ / "preinstall.json"));
    // A fault left by an interrupted run would otherwise refuse this test's sends.
    control("DELETE", "/_control/faults");
    env_ = RealEnv();
    env_.now = [this] { return now_; };
    // The first sleep moves the clock on without waiting and cancels the stop, which ends the
    // round.
    env_.sleep = [this](Stop& stop, std::chrono::nanoseconds d) {
      now_ += d;
      stop.Cancel();
      return true;
    };
    env_.out = [](std::string_view) {};
    env_.crashNote = false;
  }
  void TearDown() override {
    if (!base_.empty()) control("DELETE", "/_control/faults");
  }
  Value control(const std::string& method, const std::string& path, const Value& body = Value::MakeObject()) {
    return testing::DevstackControl(base_, method, path, body, false);
  }

  // One round of the helper (a fresh start on the saved state).
  void round() {
    // A new Stop each time, since the sleep above leaves the previous one cancelled.
    Stop stop;
    ASSERT_TRUE(RunContext(stop, cfg_, "1.2.2", env_));
  }
  // This laptop's usage events: window minutes -> "used|resets_at|session|email".
  std::multimap<std::string, std::string> events() {
    Value v = control("GET", "/_control/spans?name=usage-snapshot");
    // A multimap keeps a second event for the same window, so a duplicate report fails the
    // comparison instead of vanishing.
    std::multimap<std::string, std::string> out;
    for (const auto& s : v.Find("spans")->as_array()) {
      const Value& a = *s.Find("attributes");
      std::string tags = json::Write(*a.Find("langfuse.trace.tags"));
      // The closing quote keeps an ID that is only the beginning of another from matching.
      if (tags.find("machine:" + cfg_.LaptopID + "\"") == std::string::npos) continue;
      EXPECT_NE(tags.find("tool:claude-code"), std::string::npos);
      out.emplace(std::to_string(a.Find("langfuse.trace.metadata.window_minutes")->as_int()),
                  json::Write(*a.Find("langfuse.trace.metadata.used_percent")) + "|" +
                      a.GetString("langfuse.trace.metadata.resets_at") + "|" + a.GetString("langfuse.session.id") +
                      "|" + a.GetString("langfuse.trace.metadata.account_email"));
    }
    return out;
  }
  // Writes the five-hour window alone; its reset is ten seconds past the minute, so usage() has to
  // round it to 22:00:00.
  void cache(int64_t fetched, double used) {
    testing::WriteAll(home_ / ".claude.json",
                      R"({"oauthAccount":{"emailAddress":"dev@example.com"},"cachedUsageUtilization":{"fetchedAtMs":)" +
                          std::to_string(fetched) + R"(,"utilization":{"five_hour":{"utilization":)" +
                          json::Write(Value(used)) + R"(,"resets_at":"2026-12-18T22:00:10Z"}}}})");
  }

  std::string base_;
  testing::TempDir data_, home_;
  config::Config cfg_;
  Env env_;
  // claudeCache ignores a fetchedAtMs more than 24 hours ahead of this clock; the values passed to
  // cache() below lie about six hours before it.
  Time now_ = *timefmt::ParseRFC3339("2026-12-18T19:00:00Z");
};

TEST_F(UsageRounds, TheStatusLineAndTheCacheReachLangfuseOncePerChange) {
  testing::WriteAll(home_ / ".claude.json", testing::ReadAll(kFixtures + "/claude/dot-claude.json"));
  const std::string input = testing::ReadAll(kFixtures + "/claude/statusline-last.json");
  EXPECT_EQ(Statusline(cfg_, input), "") << "no status line of the developer's";
  round();
  // claudeCache reports with an empty session, so finding this ID in both events shows that the
  // status line's reading was the one sent and the cache's was taken as the same.
  const std::string chat = "a91d2855-76ac-44aa-8ff0-39b3fc1a581d";
  using M = std::multimap<std::string, std::string>;
  // The status line (reset to the second) and the cache (to the minute) tell one reading.
  EXPECT_EQ(events(), (M{{"300", "23.7|2026-12-18T15:24:00Z|" + chat + "|dev@example.com"},
                         {"10080", "41|2026-12-21T18:07:00Z|" + chat + "|dev@example.com"}}));
  EXPECT_TRUE(platform::ListDir(data_ / "spool/usage")->empty()) << "the reading's file is gone";

  // The same reading again, from either source: nothing new.
  Statusline(cfg_, input);
  // saveUsage skips the mark and compares only the encoded limits with the last saved ones, so
  // neither call leaves a new file in the spool.
  Statusline(cfg_, "\xEF\xBB\xBF" + input);
  round();
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(UsageRounds, ARefusedReadingIsReportedWithTheNextFetch) {
  Value fault(json::Object{{"path_prefix", "/api/public/otel"}, {"status", 400}, {"count", 1}});
  control("POST", "/_control/fault", fault);
  cache(1797599220539, 12.5);
  round();
  EXPECT_TRUE(events().empty());
  // usage() marks a reading as reported when it emits the event, so the missing key shows that
  // usageDropped took the mark back.
  EXPECT_EQ(loadState(data_ / "state.json").Usage.count("claude|dev@example.com|300"), 0u);
  // The fetch time must grow, here by 60000 ms: the first round already raised ClaudeCacheAt, and
  // the same value would be ignored although the reading is due again.
  cache(1797599280539, 12.5);
  round();
  using M = std::multimap<std::string, std::string>;
  EXPECT_EQ(events(), (M{{"300", "12.5|2026-12-18T22:00:00Z||dev@example.com"}}));
  // The reset 22:00:10 is 1797631210; adding 30 and flooring to a multiple of 60 gives 1797631200.
  EXPECT_EQ(loadState(data_ / "state.json").Usage["claude|dev@example.com|300"], "12.5|1797631200");
}

}  // namespace
}  // namespace quorvane::helper
