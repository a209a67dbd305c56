// Usage readings and their events, and the status line with a real shell (sh natively,
// cmd.exe on Windows) running the developer's command.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "helper/usage.h"
#include "platform/args.h"
#include "platform/careful.h"
#include "platform/fs.h"
#include "platform/places.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "testing/testing.h"
#include "wrapper/files.h"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using json::Value;

const std::string kFixtures = QUORVANE_FIXTURES;
const int64_t kReset = 1797607437;      // 15:23:57
const int64_t kResetMinute = 1797607440;  // the same, to the minute

bool onWindows() { return text::EndsWith(platform::ProgramFileName(), ".exe"); }

Time at(const char* rfc3339) { return *timefmt::ParseRFC3339(rfc3339); }

class UsageTest : public ::testing::Test {
 protected:
  UsageTest() {
    h_.cfg.Dir = data_.path();
    h_.cfg.Home = home_.path();
    h_.cfg.LaptopID = "lap-7";
    h_.cfg.NameSlug = "dev-example";
    h_.accounts["claude"] = {"dev@corp.example", "max"};
    h_.env.out = [this](std::string_view line) { log_ += line; };
    h_.env.now = [this] { return now_; };
  }
  void policy(const std::string& json) { ASSERT_TRUE(wrapper::WriteAtomic(data_ / "cache/policy.json", json)); }
  // The outbox's spans as flattened attributes (key -> value JSON).
  std::vector<std::map<std::string, Value>> events() const {
    std::vector<std::map<std::string, Value>> out;
    for (const auto& text : h_.st.Outbox) {
      std::map<std::string, Value> attrs;
      auto v = json::Parse(text);
      for (const auto& a : v->Find("attributes")->as_array()) {
        const Value& typed = *a.Find("value");
        attrs[a.GetString("key")] = typed.as_object().front().second;
      }
      attrs["traceId"] = v->GetString("traceId");
      attrs["time"] = v->GetString("startTimeUnixNano");
      out.push_back(std::move(attrs));
    }
    return out;
  }
  void snap(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(wrapper::WriteAtomic(data_ / ("spool/usage/" + name), bytes));
  }
  void cache(const std::string& json) {
    testing::WriteAll(home_ / ".claude.json", json);
    h_.cacheSeen.reset();  // rewritten within the same tick of the clock
  }

  testing::TempDir data_, home_;
  helper h_;
  std::string log_;
  Time now_ = at("2026-12-18T19:00:00Z");
};

TEST(FormatG, IsGoShortestG) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{42.5, "42.5"}, {43, "43"},         {0, "0"},         {23.7, "23.7"},         {100, "100"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123456, "123456"}, {1234567, "1.234567e+06"},
               {1e21, "1e+21"},   {-2.5, "-2.5"},    {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(formatG(c.v), c.want) << c.v;
}

TEST_F(UsageTest, AReadingIsReportedOncePerChange) {
  const std::string key = "claude|dev@corp.example|300";
  usage(h_, "claude", "chat-1", 300, kReset, 42.5, now_);
  EXPECT_EQ(h_.st.Usage[key], "42.5|" + std::to_string(kResetMinute));
  usage(h_, "claude", "chat-2", 300, kReset, 42.5, now_);
  EXPECT_EQ(h_.st.Outbox.size(), 1u) << "the same two numbers report nothing";
  usage(h_, "claude", "chat-2", 300, kReset, 43, now_);
  EXPECT_EQ(h_.st.Usage[key], "43|" + std::to_string(kResetMinute));
  usage(h_, "claude", "chat-2", 300, kReset + 3600, 43, now_);
  usage(h_, "codex", "", 60, kReset, 43, now_);
  ASSERT_EQ(h_.st.Outbox.size(), 4u) << "a new reset time, and another tool, each report";
  EXPECT_EQ(h_.st.Usage["codex||60"], "43|" + std::to_string(kResetMinute)) << "no codex account known";

  auto ev = events();
  EXPECT_EQ(ev[0]["traceId"].as_string(), ids("usage-snapshot:" + key + "|42.5|" + std::to_string(kResetMinute)).first);
  EXPECT_EQ(ev[0]["langfuse.trace.name"].as_string(), "usage-snapshot");
  EXPECT_EQ(ev[0]["langfuse.session.id"].as_string(), "chat-1");
  EXPECT_EQ(json::Write(ev[0]["langfuse.trace.tags"]),
            R"({"values":[{"stringValue":"tool:claude-code"},{"stringValue":"machine:lap-7"}]})");
  EXPECT_EQ(ev[0]["langfuse.trace.metadata.tool"].as_string(), "claude");
  EXPECT_EQ(ev[0]["langfuse.trace.metadata.account_email"].as_string(), "dev@corp.example");
  EXPECT_EQ(ev[0]["langfuse.observation.metadata.plan"].as_string(), "max");
  EXPECT_EQ(ev[0]["langfuse.trace.metadata.window_minutes"].as_string(), "300");
  EXPECT_EQ(ev[0]["langfuse.trace.metadata.used_percent"].as_double(), 42.5);
  EXPECT_EQ(ev[0]["langfuse.trace.metadata.resets_at"].as_string(), "2026-12-18T15:24:00Z");
  EXPECT_EQ(ev[0]["time"].as_string(), std::to_string(now_.time_since_epoch().count()));
  EXPECT_EQ(ev[3].count("langfuse.session.id"), 0u) << "no session, no session attribute";
  EXPECT_EQ(json::Write(ev[3]["langfuse.trace.tags"]),
            R"({"values":[{"stringValue":"tool:codex"},{"stringValue":"machine:lap-7"}]})");
  EXPECT_EQ(ev[3]["langfuse.trace.metadata.window_minutes"].as_string(), "60");
}

TEST_F(UsageTest, OneReadingToldDifferentlyIsOneEvent) {
  // Each pair is one reading as two sources (or two moments) tell it; the last ones change.
  struct Case {
    const char* name;
    int64_t reset1;
    double used1;
    int64_t reset2;
    double used2;
    size_t events;
  } cases[] = {
      {"status line to the second, cache to the minute", 1797607437, 23.7, 1797607440, 23.7, 1},
      {"Codex resets_in_seconds a second apart", 1797607449, 23, 1797607450, 23, 1},
      {"a second apart across the half minute", 1797607469, 23, 1797607470, 23, 1},
      {"the cache first, then the status line", 1797607440, 41, 1797607417, 41, 1},
      {"a new percentage", 1797607437, 23.7, 1797607440, 24, 2},
      {"a new window", 1797607437, 23.7, 1797607437 + 5 * 3600, 23.7, 2},
  };
  for (const auto& c : cases) {
    h_.st = {};
    usage(h_, "claude", "s", 300, c.reset1, c.used1, now_);
    usage(h_, "claude", "", 300, c.reset2, c.used2, now_);
    EXPECT_EQ(h_.st.Outbox.size(), c.events) << c.name;
  }
  // The stored reading stays the first one told: later jitter is measured against it.
  h_.st = {};
  for (int64_t r = kReset; r < kReset + 50; ++r) usage(h_, "codex", "", 300, r, 23, now_);
  EXPECT_EQ(h_.st.Outbox.size(), 1u);
}

TEST_F(UsageTest, APersonalAccountReportsNothingFromAnySource) {
  policy(R"({"company_accounts":[],"company_domains":["corp.example"],"company_only_tools":["claude"]})");
  h_.accounts["claude"] = {"me@gmail.com", "pro"};
  usage(h_, "claude", "s", 300, kReset, 10, now_);
  snap("claude-1.json", R"({"session_id":"s","seven_day":{"used_percentage":5,"resets_at":1797876417},"time":"2026-12-18T18:00:00Z"})");
  claudeUsage(h_);
  testing::WriteAll(home_ / ".claude.json", testing::ReadAll(kFixtures + "/claude/dot-claude.json"));
  claudeCache(h_);
  EXPECT_TRUE(h_.st.Outbox.empty());
  EXPECT_TRUE(h_.st.Usage.empty());

  h_.accounts["claude"] = {"dev@corp.example", ""};
  usage(h_, "claude", "s", 300, kReset, 10, now_);
  EXPECT_EQ(h_.st.Outbox.size(), 1u) << "a company account reports";
  policy("not json");
  h_.accounts["claude"] = {"me@gmail.com", "pro"};
  usage(h_, "claude", "s", 300, kReset, 10, now_);
  EXPECT_EQ(h_.st.Outbox.size(), 2u) << "an unreadable policy classes no account as personal";
}

TEST_F(UsageTest, AReadingWithoutAnEventStaysDue) {
  // No event can carry these: nothing is marked as reported.
  struct Case {
    const char* tool;
    int64_t reset;
    double used;
  } cannot[] = {{"claude", kReset, HUGE_VAL}, {"claude", kReset, std::nan("")}, {"claude", 99999999999999, 1},
                {"gemini", kReset, 1}};
  for (const auto& c : cannot) usage(h_, c.tool, "s", 300, c.reset, c.used, now_);
  EXPECT_TRUE(h_.st.Outbox.empty());
  EXPECT_TRUE(h_.st.Usage.empty());

  // An event pushed out of a full outbox unsent: the same reading is reported again.
  usage(h_, "claude", "s", 300, kReset, 12, now_);
  usage(h_, "claude", "s", 10080, kReset, 30, now_);
  span other;
  other.name = "git-commit";
  for (size_t i = 0; i + 1 < kOutboxCap; ++i) {
    other.id = "git-commit:" + std::to_string(i);
    emit(h_, other);
  }
  EXPECT_EQ(h_.st.Usage.count("claude|dev@corp.example|300"), 0u);
  EXPECT_EQ(h_.st.Usage.count("claude|dev@corp.example|10080"), 1u) << "still waiting in the outbox";
  usage(h_, "claude", "s", 10080, kReset, 30, now_);
  size_t before = h_.st.Outbox.size();
  usage(h_, "claude", "s", 300, kReset, 12, now_);
  EXPECT_EQ(events().back()["langfuse.trace.metadata.window_minutes"].as_string(), "300");
  EXPECT_EQ(h_.st.Outbox.size(), before) << "one more in, the oldest out";
  EXPECT_EQ(h_.st.Usage.count("claude|dev@corp.example|10080"), 0u) << "the oldest was the 7-day reading";

  // A refused span (flush drops it): due again as well; other spans change nothing.
  usageDropped(h_, h_.st.Outbox.front());
  EXPECT_EQ(h_.st.Usage.count("claude|dev@corp.example|300"), 1u);
  usageDropped(h_, h_.st.Outbox.back());
  EXPECT_EQ(h_.st.Usage.count("claude|dev@corp.example|300"), 0u);
}

TEST_F(UsageTest, SpooledReadingsAreReportedAndRemovedOnceSaved) {
  snap("claude-100.json",
       R"({"session_id":"s1","seven_day":{"used_percentage":41,"resets_at":1797876417},"time":"2026-12-18T18:00:00.5Z"})");
  snap("claude-200.json", R"({"session_id":"s1","five_hour":{"used_percentage":23.7,"resets_at":1797607437},)"
                          R"("seven_day":{"used_percentage":41,"resets_at":1797876417},"time":"2026-12-18T18:01:00Z"})");
  snap("claude-300.json", "{\"session_id\":");
  snap("claude-400.json", R"({"five_hour":{"used_percentage":"a lot"},"time":"2026-12-18T18:01:00Z"})");
  snap("codex-1.json", "{}");
  claudeUsage(h_);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u) << "the 7-day reading once, then the new 5-hour one";
  EXPECT_EQ(ev[0]["langfuse.trace.metadata.window_minutes"].as_string(), "10080");
  EXPECT_EQ(ev[0]["time"].as_string(), std::to_string(at("2026-12-18T18:00:00.5Z").time_since_epoch().count()));
  EXPECT_EQ(ev[1]["langfuse.trace.metadata.window_minutes"].as_string(), "300");
  EXPECT_EQ(ev[1]["langfuse.session.id"].as_string(), "s1");

  EXPECT_TRUE(fs::exists(FsPath(data_ / "spool/usage/claude-100.json"))) << "kept until the state is saved";
  saveState(h_);
  std::vector<std::string> left;
  auto listed = platform::CarefulList(data_.path(), "spool/usage");
  for (const auto& e : *listed) left.push_back(e.name);
  EXPECT_EQ(left, std::vector<std::string>{"codex-1.json"}) << "unreadable ones go too";
  EXPECT_EQ(loadState(data_ / "state.json").Usage.size(), 2u);
}

TEST_F(UsageTest, ClaudeCodesCacheOncePerFetch) {
  testing::WriteAll(home_ / ".claude.json", testing::ReadAll(kFixtures + "/claude/dot-claude.json"));
  claudeCache(h_);
  EXPECT_EQ(h_.st.ClaudeCacheAt, 1797599220539);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  std::map<std::string, std::string> resets;
  for (auto& e : ev) {
    EXPECT_EQ(e.count("langfuse.session.id"), 0u);
    EXPECT_EQ(e["time"].as_string(), "1797599220539000000");
    resets[e["langfuse.trace.metadata.window_minutes"].as_string()] = e["langfuse.trace.metadata.resets_at"].as_string();
  }
  EXPECT_EQ(resets, (std::map<std::string, std::string>{{"300", "2026-12-18T15:24:00Z"}, {"10080", "2026-12-21T18:07:00Z"}}));

  auto doc = [](int64_t fetched, const std::string& five, const std::string& seven = "null") {
    return R"({"cachedUsageUtilization":{"fetchedAtMs":)" + std::to_string(fetched) +
           R"(,"utilization":{"five_hour":)" + five + R"(,"seven_day":)" + seven + "}}}";
  };
  cache(doc(1797599220539, R"({"utilization":50,"resets_at":"2026-12-18T20:00:00Z"})"));
  claudeCache(h_);
  EXPECT_EQ(h_.st.Outbox.size(), 2u) << "fetchedAtMs did not grow";

  // Reset times a few seconds either side of the same minute are one reading.
  cache(doc(1797599300000, R"({"utilization":50,"resets_at":"2026-12-18T12:00:29Z"})"));
  claudeCache(h_);
  cache(doc(1797599400000, R"({"utilization":50,"resets_at":"2026-12-18T11:59:31.9+00:00"})"));
  claudeCache(h_);
  ASSERT_EQ(h_.st.Outbox.size(), 3u);
  EXPECT_EQ(events().back()["langfuse.trace.metadata.resets_at"].as_string(), "2026-12-18T12:00:00Z");

  // Nothing to report for a null utilization or a missing reset; the fetch still counts.
  cache(doc(1797599500000, R"({"utilization":null,"resets_at":"2026-12-18T20:00:00Z"})", R"({"utilization":60})"));
  claudeCache(h_);
  EXPECT_EQ(h_.st.Outbox.size(), 3u);
  EXPECT_EQ(h_.st.ClaudeCacheAt, 1797599500000);

  // A broken cache or one claiming a fetch far ahead changes nothing.
  cache(doc(1797599600000, R"({"utilization":"x","resets_at":"2026-12-18T20:00:00Z"})"));
  claudeCache(h_);
  cache(doc(1897599600000, R"({"utilization":70,"resets_at":"2026-12-18T20:00:00Z"})"));
  claudeCache(h_);
  EXPECT_EQ(h_.st.ClaudeCacheAt, 1797599500000);
  cache(doc(1797599700000, R"({"utilization":70,"resets_at":"2026-12-18T20:00:00Z"})"));
  claudeCache(h_);
  EXPECT_EQ(h_.st.Outbox.size(), 4u) << "the next believable fetch is read";
}

// --- The status line. ---

// The developer's status line: prints a digest of what it got on standard input and its
// first argument, then sleeps the seconds of the second, then exits with the third.
testing::Registrar developersLineChild("developers-line", [](const std::vector<std::string>& a) {
  std::string in = platform::ReadAllStdin();
  platform::WriteStdout("in:" + platform::Sha256Hex(in).substr(0, 12) + " " + a.at(0));
  if (int s = std::stoi(a.at(1)); s > 0) std::this_thread::sleep_for(std::chrono::seconds(s));
  return std::stoi(a.at(2));
});

std::string developersLine(const std::string& print, int sleep, int code) {
  return "\"" + testing::SelfPath() + "\" --child=developers-line " + print + " " + std::to_string(sleep) + " " +
         std::to_string(code);
}

std::string digest(const std::string& in) { return "in:" + platform::Sha256Hex(in).substr(0, 12); }

class StatuslineTest : public ::testing::Test {
 protected:
  StatuslineTest() { cfg_.Dir = data_.path(); }
  void original(const std::string& command) {
    testing::WriteAll(data_ / "original-statusline.json",
                      json::Write(Value(json::Object{{"type", "command"}, {"command", command}, {"padding", 0}})));
  }
  std::vector<std::string> snaps() const {
    std::vector<std::string> out;
    if (auto l = platform::CarefulList(data_.path(), "spool/usage")) {
      for (const auto& e : *l) out.push_back(testing::ReadAll(data_ / ("spool/usage/" + e.name)));
    }
    return out;
  }
  testing::TempDir data_;
  config::Config cfg_;
};

TEST_F(StatuslineTest, SavesTheReadingThenShowsTheDevelopersLine) {
  const std::string last = "\xEF\xBB\xBF" + testing::ReadAll(kFixtures + "/claude/statusline-last.json");
  const std::string first = testing::ReadAll(kFixtures + "/claude/statusline-first.json");
  original(developersLine("Opus-5.5", 0, 0));

  shown s = statusline(cfg_, last);
  EXPECT_TRUE(s.ran);
  EXPECT_EQ(s.output, digest(last) + " Opus-5.5") << "the command gets the input with its byte-order mark";
  EXPECT_EQ(s.status, 0);
  auto saved = snaps();
  ASSERT_EQ(saved.size(), 1u);
  auto v = json::Parse(saved[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetString("session_id"), "a91d2855-76ac-44aa-8ff0-39b3fc1a581d");
  EXPECT_EQ(json::Write(*v->Find("five_hour")), R"({"used_percentage":23.7,"resets_at":1797607437})");
  EXPECT_TRUE(timefmt::ParseRFC3339(v->GetString("time")));
  EXPECT_EQ(testing::ReadAll(data_ / "spool/usage-last-claude.json"),
            R"({"five_hour":{"used_percentage":23.7,"resets_at":1797607437},)"
            R"("seven_day":{"used_percentage":41,"resets_at":1797876417}})");

  EXPECT_EQ(Statusline(cfg_, last), digest(last) + " Opus-5.5");
  EXPECT_EQ(Statusline(cfg_, first), digest(first) + " Opus-5.5") << "no rate limits: the line still shows";
  EXPECT_EQ(snaps().size(), 1u) << "an unchanged reading and one without rate limits save nothing";

  // What the helper makes of the saved file.
  helper h;
  h.cfg = cfg_;
  h.env.out = [](std::string_view) {};
  claudeUsage(h);
  EXPECT_EQ(h.st.Usage, (std::map<std::string, std::string>{{"claude||300", "23.7|1797607440"},
                                                             {"claude||10080", "41|1797876420"}}));
}

TEST_F(StatuslineTest, NothingRunsWithoutAUsableCommand) {
  const std::string in = testing::ReadAll(kFixtures + "/claude/statusline-last.json");
  const std::string kept = developersLine("x", 0, 0);
  for (std::string file : std::vector<std::string>{"", "{}", R"({"command":""})", R"({"command":5})", "{\"command\":",
                                                 R"("just text")",
                                                 R"({"command":"C:/ProgramData/Quorvane/bin/quorvane.exe statusline"})",
                                                 R"({"command":"/opt/QUORVANE/bin/run"})"}) {
    if (file.empty()) {
      (void)platform::RemoveFile(data_ / "original-statusline.json");
    } else {
      testing::WriteAll(data_ / "original-statusline.json", file);
    }
    shown s = statusline(cfg_, in);
    EXPECT_FALSE(s.ran) << file;
    EXPECT_EQ(s.output, "") << file;
    EXPECT_EQ(s.status, 0) << file;
  }
  // A byte-order mark before the saved status line is skipped.
  testing::WriteAll(data_ / "original-statusline.json",
                    "\xEF\xBB\xBF" + json::Write(Value(json::Object{{"command", kept}})));
  EXPECT_EQ(statusline(cfg_, in).output, digest(in) + " x");
}

TEST_F(StatuslineTest, TheShellsOutputAndStatusComeBackUnchanged) {
  struct Case {
    std::string command, want;
    int status;
  };
  std::vector<Case> cases;
  if (onWindows()) {
    cases = {{"echo main  \"x y\" 12 & exit /b 3", "main  \"x y\" 12 \r\n", 3},
             {"echo only out& echo to err 1>&2", "only out\r\n", 0},
             {developersLine("a", 0, 7), digest("{}") + " a", 7}};
  } else {
    cases = {{"printf 'main  \"x y\" 12%%\\n'; exit 3", "main  \"x y\" 12%\n", 3},
             {"echo only out; echo to err >&2", "only out\n", 0},
             {"kill -9 $$", "", 1},
             {developersLine("a", 0, 7), digest("{}") + " a", 7}};
  }
  for (const auto& c : cases) {
    original(c.command);
    shown s = statusline(cfg_, "{}");
    EXPECT_TRUE(s.ran) << c.command;
    EXPECT_EQ(s.output, c.want) << c.command;
    EXPECT_EQ(s.status, c.status) << c.command;
  }
}

TEST_F(StatuslineTest, ACommandBeyondTheLimitIsStoppedAndWhatItPrintedShows) {
  using namespace std::chrono_literals;
  original(developersLine("before", 60, 0));
  // A limit the command must first get to its print within: a loaded machine gets a longer one.
  bool printed = testing::UnderGrowingLimits(500ms, 16s, [&](std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    shown s = statusline(cfg_, "{}", true, limit);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(s.ran);
    EXPECT_EQ(s.status, 0) << "stopped at the limit";
    EXPECT_GE(took, limit - 100ms);
    EXPECT_LT(took, limit + 15s) << "stopped at the limit, not after the minute";
    return s.output == digest("{}") + " before";
  });
  EXPECT_TRUE(printed) << "what it printed before the limit shows";
}

TEST_F(StatuslineTest, ABrokenSpoolStillShowsTheLine) {
  const std::string in = testing::ReadAll(kFixtures + "/claude/statusline-last.json");
  original(developersLine("shown", 0, 0));
  // Neither the saved reading nor the readings folder can be written.
  fs::create_directories(FsPath(data_ / "spool/usage-last-claude.json/x"));
  testing::WriteAll(data_ / "spool/usage", "a file where the folder belongs");
  EXPECT_EQ(Statusline(cfg_, in), digest(in) + " shown");
  fs::remove(FsPath(data_ / "spool/usage"));
  EXPECT_EQ(Statusline(cfg_, in), digest(in) + " shown");
  EXPECT_EQ(Statusline(cfg_, in), digest(in) + " shown");
  EXPECT_GE(snaps().size(), 1u) << "saved although the last reading cannot be kept";
}

}  // namespace
}  // namespace quorvane::helper
