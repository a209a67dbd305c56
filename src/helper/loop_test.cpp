// The helper's loop against a real devstack (the ctest fixture), driven by a fake clock:
// each sleep of 30 seconds advances the clock at once, so an hour of rounds takes a moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "base/text.h"
#include "config/summary.h"
#include "helper/helper.h"
#include "platform/careful.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "testing/testing.h"
#include "wrapper/files.h"

namespace quorvane::helper {
namespace {

using json::Value;

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string port_file = platform::Getenv("DEVSTACK_PORT_FILE");
    std::ifstream in(port_file);
    if (port_file.empty() || !(in >> port_)) GTEST_SKIP() << "no devstack running: run under ctest";
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    cfg_.Dir = data_.path();
    cfg_.Home = home_.path();
    cfg_.BackendURL = base_;
    cfg_.HelperToken = "devstack-token";
    cfg_.LangfuseURL = base_;
    cfg_.PublicKey = "pk-lf-devstack";
    cfg_.SecretKey = "sk-lf-devstack";
    cfg_.Name = "Dev Example";
    cfg_.NameSlug = "dev-example";
    cfg_.LaptopID = testing::UniqueName(std::string("loop-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(preinstall::Snapshot{}.Save(data_ / "preinstall.json"));
    control("DELETE", "/_control/faults");
    control("POST", "/_control/policy",
            Value(json::Object{{"company_accounts", json::Array{}}, {"company_domains", json::Array{}},
                               {"company_only_tools", json::Array{}}}));
    env_ = RealEnv();
    env_.now = [this] { return now_; };
    env_.sleep = [this](Stop& stop, std::chrono::nanoseconds d) {
      now_ += d;
      ++slept_;
      if (slept_ >= rounds_) stop.Cancel();
      if (between_) between_();
      return stop.Cancelled();
    };
    env_.out = [this](std::string_view line) { log_ += line; };
    env_.crashNote = false;  // process-wide handlers: tested as a process (helper_process_test)
    // The back-offs at their ceilings, and the clock starting at this laptop's moment in
    // the hour: every period's first moment then falls on a round.
    env_.random = [] { return ~uint64_t(0); };
    now_ = start_ = slotAtOrAfter(now_, std::chrono::hours(1), phaseOf(cfg_.LaptopID));
  }
  void TearDown() override {
    if (port_ != 0) control("DELETE", "/_control/faults");
  }

  Value control(const std::string& method, const std::string& path, const Value& body = Value::MakeObject()) {
    return testing::DevstackControl(base_, method, path, body);
  }

  void fault(Value f) { control("POST", "/_control/fault", f); }
  std::vector<Value> heartbeats() {
    Value v = control("GET", "/_control/heartbeats?laptop_id=" + EscapePathSegment(cfg_.LaptopID));
    std::vector<Value> out;
    for (const auto& b : v.Find("heartbeats")->as_array()) out.push_back(*b.Find("body"));
    return out;
  }
  size_t requests(const std::string& path) {
    Value v = control("GET", "/_control/requests?name=" + EscapePathSegment(path));
    return v.Find("requests")->as_array().size();
  }
  // Runs the loop for n rounds of the fake clock.
  Status run(int n) {
    rounds_ = n;
    slept_ = 0;
    Stop stop;
    return RunContext(stop, cfg_, "1.2.2", env_);
  }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (size_t p = log_.find(needle); p != std::string::npos; p = log_.find(needle, p + 1)) ++n;
    return n;
  }

  int port_ = 0;
  std::string base_;
  testing::TempDir data_, home_;
  config::Config cfg_;
  Env env_;
  Time now_ = *timefmt::ParseRFC3339("2026-03-01T08:00:00Z");
  Time start_{};
  int rounds_ = 1, slept_ = 0;
  std::function<void()> between_;
  std::string log_;
};

TEST_F(LoopTest, RefusesWithoutBackendOrTokenAndLeavesNoLock) {
  for (auto* field : {&cfg_.BackendURL, &cfg_.HelperToken}) {
    config::Config c = cfg_;
    (c.*(field == &cfg_.BackendURL ? &config::Config::BackendURL : &config::Config::HelperToken)).clear();
    Stop stop;
    auto s = RunContext(stop, c, "1.2.2", env_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "config.json has no backend_url or helper_token");
  }
  EXPECT_FALSE(platform::Exists(data_ / "helper/helper.lock"));
}

// An install from before the chat index: the hook cannot write beside the snapshot, the
// helper can.
TEST_F(LoopTest, TheHelperGivesTheSnapshotItsChatIndex) {
  ASSERT_TRUE(platform::RemoveFile(data_ / "preinstall.index"));
  auto made = newHelper(cfg_, "1.2.2", env_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(platform::Exists(data_ / "preinstall.index"));
}

TEST_F(LoopTest, OneHelperPerDataFolderAndNoneWithoutTheSnapshot) {
  ASSERT_TRUE(platform::MakePrivateDir(data_ / "helper"));
  auto held = wrapper::TryLock(data_ / "helper/helper.lock");
  ASSERT_TRUE(held.taken);
  auto s = run(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "another helper is already running");
  held.release();
  ASSERT_TRUE(platform::RemoveFile(data_ / "preinstall.json"));
  s = run(1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(text::StartsWith(s.error().message(), "preinstall.json: ")) << s.error().message();
  EXPECT_FALSE(platform::Exists(data_ / "helper/helper.lock")) << "released on the way out";
}

TEST_F(LoopTest, TheTimingTableOverAnHourOfRounds) {
  testing::WriteAll(home_ / "AppData/Roaming/npm/node_modules/@anthropic-ai/claude-code/package.json",
                    R"({"name":"@anthropic-ai/claude-code","version":" 2.0.14 "})");
  testing::WriteAll(data_ / "logs/claude.log", std::string(kRotateSize, 'x'));
  testing::WriteAll(data_ / "logs/codex.log", std::string(kRotateSize - 1, 'x'));
  size_t policy_before = requests("/v1/policy");
  // 121 rounds: an hour at 30 seconds apart, the first at 0.
  ASSERT_TRUE(run(121));
  auto beats = heartbeats();
  ASSERT_EQ(beats.size(), 5u) << "0, 15, 30, 45 and 60 minutes";
  EXPECT_EQ(requests("/v1/policy") - policy_before, 13u) << "every 5 minutes from 0 to 60";
  const Value& b = beats.front();
  EXPECT_EQ(b.GetString("laptop_id"), cfg_.LaptopID);
  EXPECT_EQ(b.Find("versions")->GetString("quorvane"), "1.2.2");
  EXPECT_EQ(b.Find("versions")->GetString("claude"), "2.0.14");
  EXPECT_EQ(json::Write(*b.Find("chats")), R"({"claude":0,"codex":0,"cursor":0})");
  EXPECT_EQ(json::Write(*b.Find("recent_errors")), "[]");
  EXPECT_EQ(b.Find("queue_size")->as_int(), 0);
  EXPECT_EQ(b.Find("last_upload_at"), nullptr);
  // Without update_url no update is fetched, but the time of the check is noted.
  ASSERT_NE(b.Find("update"), nullptr);
  EXPECT_EQ(json::Write(*b.Find("update")), R"({"checked_at":")" + timefmt::RFC3339(start_) + R"(","error":""})");
  // Hourly work ran in the first round and again at 60 minutes: rotated once (the file is
  // then small), the one a byte short never.
  EXPECT_TRUE(platform::Exists(data_ / "logs/claude.log.1"));
  EXPECT_FALSE(platform::Exists(data_ / "logs/codex.log.1"));
  EXPECT_NE(log_.find("helper 1.2.2 started for Dev Example (" + cfg_.LaptopID + ")"), std::string::npos);
  EXPECT_NE(log_.find("helper stopped"), std::string::npos);
  EXPECT_EQ(testing::ReadAll(data_ / "helper/helper.log"), log_) << "the log and standard output agree";
  EXPECT_FALSE(platform::Exists(data_ / "helper/helper.lock"));
}

// Heartbeats after a run's first come at the laptop's moments of the quarter hour, in a
// run after a restart too; after the laptop slept they wait for that moment instead of
// going with every laptop that woke at the same time.
TEST_F(LoopTest, HeartbeatsKeepTheLaptopsMomentAcrossARestartAndAWake) {
  const auto phase = phaseOf(cfg_.LaptopID);
  auto atMoment = [&](Time t) { return (t.time_since_epoch() - phase) % kBeatPeriod == std::chrono::nanoseconds(0); };
  now_ += std::chrono::minutes(7);  // the helper starts off its moment
  std::vector<Time> beats;          // when each heartbeat went, by the fake clock
  size_t seen = 0;
  between_ = [&] {
    if (size_t n = heartbeats().size(); n > seen) {
      seen = n;
      beats.push_back(now_ - kRoundPause);
    }
  };
  for (int run_ = 0; run_ < 2; ++run_) {
    Time started = now_;
    beats.clear();
    ASSERT_TRUE(run(91));  // 45 minutes
    ASSERT_GE(beats.size(), 3u) << "at the start, then at the moments";
    EXPECT_EQ(beats[0], started);
    EXPECT_GE(beats[1] - beats[0], kBeatPeriod / 2);
    for (size_t i = 1; i < beats.size(); ++i) {
      EXPECT_TRUE(atMoment(beats[i])) << timefmt::RFC3339(beats[i]);
      if (i > 1) {
        EXPECT_EQ(beats[i] - beats[i - 1], kBeatPeriod);
      }
    }
    now_ += std::chrono::minutes(3);  // the next start elsewhere in the period
  }
  // The laptop sleeps ten hours after its round at 5 minutes, and wakes off its moment.
  Time woke{};
  beats.clear();
  auto poll = between_;
  between_ = [&] {
    poll();
    if (slept_ == 10) {
      now_ += std::chrono::hours(10) + std::chrono::minutes(4);
      woke = now_;
    }
  };
  ASSERT_TRUE(run(61));
  ASSERT_GE(beats.size(), 2u);
  EXPECT_GT(beats[1], woke) << "none in the round the laptop woke";
  EXPECT_TRUE(atMoment(beats[1])) << timefmt::RFC3339(beats[1]);
  EXPECT_LT(beats[1] - woke, kBeatPeriod);
}

TEST_F(LoopTest, AwaitedCallsExpireAfterADay) {
  Time t0 = now_;
  state st;
  st.Calls["claude:old"] = call{"claude", "s", "t", {}, t0 - std::chrono::hours(24) - std::chrono::nanoseconds(1), "", ""};
  st.Calls["claude:day"] = call{"claude", "s", "t", {}, t0 - std::chrono::hours(24), "", ""};
  testing::WriteAll(data_ / "state.json", encodeState(st));
  ASSERT_TRUE(run(1));
  state after = loadState(data_ / "state.json");
  EXPECT_EQ(after.Calls.size(), 1u);
  EXPECT_EQ(after.Calls.count("claude:day"), 1u);
}

TEST_F(LoopTest, AnUnreachableBackendIsLoggedOnceAndHeartbeatsWait) {
  fault(Value(json::Object{{"path_prefix", "/v1/raw/state/"}, {"drop", true}, {"count", -1}}));
  const std::string asks = "/v1/raw/state/" + cfg_.LaptopID;
  size_t beats_while_down = 99;
  between_ = [&] {
    if (slept_ == 51) {  // 25 minutes: the next ask is 10 minutes (the cap) after the one at 15.5
      EXPECT_EQ(count("backend is back"), 0u);
      EXPECT_EQ(heartbeats().size(), 0u);
    }
    if (slept_ != 40) return;
    // Asked after 0, 0.5, 1.5, 3.5, 7.5 and 15.5 minutes (the jitter's ceilings), not every
    // round; the transport tries a dropped request at most twice.
    size_t asked = requests(asks);
    EXPECT_GE(asked, 6u);
    EXPECT_LE(asked, 12u);
    EXPECT_EQ(count("(backups wait; chats keep growing on disk)"), 1u) << log_;
    EXPECT_EQ(count("backend is back"), 0u);
    beats_while_down = heartbeats().size();
    // What the status shows every user, the helper's own log being SYSTEM's.
    auto sum = config::ReadSummary(data_.path());
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(sum->Version, "1.2.2");
    EXPECT_EQ(sum->Round, timefmt::LogStamp(now_ - kRoundPause, platform::LocalOffset(now_ - kRoundPause)));
    EXPECT_EQ(sum->Result, "the backend could not be reached (backups wait)");
    EXPECT_NE(sum->LastError.find("(backups wait; chats keep growing on disk)"), std::string::npos) << sum->LastError;
    control("DELETE", "/_control/faults");
  };
  ASSERT_TRUE(run(53));
  auto sum = config::ReadSummary(data_.path());
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Result, "ok");
  EXPECT_EQ(beats_while_down, 0u);
  EXPECT_EQ(count("policy: "), 0u) << "the policy still answers";
  EXPECT_EQ(count("backend is back: catching up"), 1u) << log_;
  EXPECT_EQ(heartbeats().size(), 1u);
}

TEST_F(LoopTest, AFailingPolicyIsTriedEveryFiveMinutesAndAChangeIsPickedUp) {
  const std::string path = data_ / "cache/policy.json";
  fault(Value(json::Object{{"path_prefix", "/v1/policy"}, {"status", 503}, {"count", -1}}));
  ASSERT_TRUE(run(20));  // ten minutes
  EXPECT_EQ(count("policy: not reachable: HTTP 503"), 2u) << log_;
  EXPECT_FALSE(platform::Exists(path));
  control("DELETE", "/_control/faults");
  control("POST", "/_control/policy",
          Value(json::Object{{"company_domains", json::Array{"@example.com"}}, {"company_only_tools", json::Array{"claude"}}}));
  ASSERT_TRUE(run(1));
  EXPECT_EQ(testing::ReadAll(path),
            "{\n  \"company_accounts\": null,\n  \"company_domains\": [\n    \"@example.com\"\n  ],\n"
            "  \"company_only_tools\": [\n    \"claude\"\n  ]\n}");
  auto [pol, ok] = cfg_.Policy();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(pol.Personal("claude", "me@gmail.com"));
  // The same policy again is not written again.
  auto old = *timefmt::ParseRFC3339("2020-01-01T00:00:00Z");
  ASSERT_TRUE(platform::SetFileTimes(path, old));
  ASSERT_TRUE(run(11));
  EXPECT_EQ(platform::ModTime(path).value(), old);
}

TEST_F(LoopTest, HeartbeatsCarryAtMostFiftyErrorRecordsDeletedAfterTheSave) {
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "spool/errors/e%02d.json", i);
    testing::WriteAll(data_ / name, i % 10 == 9 ? std::string("not json") : "{\"n\":" + std::to_string(i) + "}");
  }
  testing::WriteAll(data_ / "spool/errors/readme.txt", "not a record");
  ASSERT_TRUE(run(1));
  auto beats = heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].Find("recent_errors")->as_array().size(), 45u) << "50 names, 5 of them not JSON";
  EXPECT_FALSE(platform::Exists(data_ / "spool/errors/e49.json"));
  EXPECT_TRUE(platform::Exists(data_ / "spool/errors/e50.json"));
  EXPECT_TRUE(platform::Exists(data_ / "spool/errors/readme.txt"));
  ASSERT_TRUE(run(31));  // the next heartbeat 15 minutes later takes the rest
  beats = heartbeats();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[1].Find("recent_errors")->as_array().size(), 9u);
  EXPECT_FALSE(platform::Exists(data_ / "spool/errors/e59.json"));
  // A refused heartbeat keeps the records.
  testing::WriteAll(data_ / "spool/errors/late.json", "{}");
  fault(Value(json::Object{{"path_prefix", "/v1/heartbeat"}, {"status", 404}, {"count", -1}}));
  ASSERT_TRUE(run(31));
  EXPECT_NE(log_.find("heartbeat: POST /v1/heartbeat: HTTP 404"), std::string::npos);
  EXPECT_TRUE(platform::Exists(data_ / "spool/errors/late.json"));
}

TEST_F(LoopTest, TheStateIsByteStableAcrossARestart) {
  // Spans that cannot be sent stay in the state, across the restart too.
  fault(Value(json::Object{{"path_prefix", "/api/public/otel"}, {"status", 503}, {"count", -1}}));
  env_.steps.recheck = [this](helper& h, Time) {
    if (!h.st.Outbox.empty()) return;
    h.st.Scanned = {{"/h/b.jsonl", 5}, {"/h/a.jsonl", 7}};
    h.st.Usage = {{"claude/x", "1"}};
    span s;
    s.name = "usage-snapshot";
    s.id = "usage-snapshot:" + cfg_.LaptopID;
    s.time = now_;
    s.meta = {{"pct", metaValue::Double(12.5)}, {"n", metaValue::Int(3)}};
    emit(h, s);
  };
  env_.steps.files = [](helper&) {
    return std::vector<chatFile>{{"claude", "a.jsonl", "/h/a.jsonl"}, {"claude", "b.jsonl", "/h/b.jsonl"}};
  };
  ASSERT_TRUE(run(3));
  std::string first = testing::ReadAll(data_ / "state.json");
  EXPECT_NE(first.find("\"Outbox\":[{\"traceId\""), std::string::npos) << first;
  ASSERT_TRUE(run(3));
  EXPECT_EQ(testing::ReadAll(data_ / "state.json"), first);
  EXPECT_EQ(count("Langfuse refused"), 0u);
}

TEST_F(LoopTest, TheOutboxIsSentInBatchesAndKeptOrDroppedByTheAnswer) {
  auto fill = [&](helper& h, int n, const std::string& tag) {
    for (int i = 0; i < n; ++i) {
      span s;
      s.name = "usage-snapshot";
      s.id = "usage-snapshot:" + cfg_.LaptopID + ":" + tag + ":" + std::to_string(i);
      s.time = now_;
      emit(h, s);
    }
  };
  struct Case {
    const char* name;
    int status;       // 0: no fault
    size_t left;      // spans left in the outbox after one flush
    size_t requests;  // requests to the trace endpoint
    bool refused;     // "Langfuse refused" logged
  } cases[] = {
      {"healthy", 0, 0, 3, false},      {"unreachable", 503, 250, 1, false}, {"timeout", 408, 250, 1, false},
      {"busy", 429, 250, 1, false},     {"refused", 400, 0, 3, true},        {"too large once", 413, 0, 4, false},
      {"a rotated key", 401, 250, 1, false}, {"another project", 403, 250, 1, false},
      {"a proxy asks for a login", 407, 250, 1, false},
  };
  for (const auto& c : cases) {
    control("DELETE", "/_control/faults");
    if (c.status != 0)
      fault(Value(json::Object{{"path_prefix", "/api/public/otel"}, {"status", c.status},
                               {"count", c.status == 413 ? 1 : -1}}));
    log_.clear();
    auto made = newHelper(cfg_, "1.2.2", env_);
    ASSERT_TRUE(made) << made.error().message();
    helper& h = **made;
    fill(h, 250, c.name);
    size_t before = requests("/api/public/otel/v1/traces");
    flush(h);
    EXPECT_EQ(h.st.Outbox.size(), c.left) << c.name;
    EXPECT_EQ(requests("/api/public/otel/v1/traces") - before, c.requests) << c.name;
    EXPECT_EQ(count("Langfuse refused 100 events: HTTP 400"), c.refused ? 2u : 0u) << c.name << log_;
    EXPECT_EQ(count("Langfuse refused 50 events: HTTP 400"), c.refused ? 1u : 0u) << c.name;
    if (c.status == 503) {
      EXPECT_EQ(log_, "") << "nothing logged while unreachable";
    }
  }
  // The same event sent twice is the same span.
  control("DELETE", "/_control/faults");
  auto made = newHelper(cfg_, "1.2.2", env_);
  helper& h = **made;
  fill(h, 1, "twice");
  fill(h, 1, "twice");
  flush(h);
  auto [trace, span_id] = ids("usage-snapshot:" + cfg_.LaptopID + ":twice:0");
  Value spans = control("GET", "/_control/spans?name=usage-snapshot");
  std::set<std::string> seen;
  for (const auto& s : spans.Find("spans")->as_array())
    if (s.GetString("traceId") == trace) seen.insert(s.GetString("spanId"));
  EXPECT_EQ(seen, std::set<std::string>{span_id});
}

// Langfuse down: the outbox tries again later and later (the jitter's ceilings here), not
// every round, and sends everything once it answers.
TEST_F(LoopTest, AnUnreachableLangfuseIsTriedLaterAndLater) {
  fault(Value(json::Object{{"path_prefix", "/api/public/otel"}, {"status", 503}, {"count", -1}}));
  env_.steps.recheck = [this](helper& h, Time) {
    if (h.st.Usage.count("done")) return;
    h.st.Usage["done"] = "1";
    span s;
    s.name = "git-commit";
    s.id = "git-commit:" + cfg_.LaptopID + ":down";
    s.time = now_;
    emit(h, s);
  };
  const std::string traces = "/api/public/otel/v1/traces";
  size_t before = requests(traces);
  between_ = [&] {
    if (slept_ != 20) return;
    // After 0, 0.5, 1.5, 3.5 and 7.5 minutes: five tries in ten minutes of rounds.
    EXPECT_EQ(requests(traces) - before, 5u);
    control("DELETE", "/_control/faults");
  };
  ASSERT_TRUE(run(32));  // the next try, at 15.5 minutes, finds it back
  EXPECT_TRUE(loadState(data_ / "state.json").Outbox.empty());
  EXPECT_EQ(requests(traces) - before, 6u);
}

// A version waiting for its turn in the roll-out is fetched at that turn, between two of the
// laptop's checks, and not again at every round after it.
TEST_F(LoopTest, TheRolloutsTurnBringsTheUpdateStepBetweenChecks) {
  std::vector<Time> calls;
  Time turn{};
  env_.steps.selfUpdate = [&](helper& h, Stop&, Time now) -> Status {
    calls.push_back(now);
    h.lastUpdate = now;
    if (turn == Time{}) {
      turn = now + std::chrono::minutes(7) + std::chrono::seconds(30);
      h.sched.rolloutOf = "1.3.0 sum";
      h.sched.rolloutAt = turn;
    }
    return Ok();
  };
  ASSERT_TRUE(run(21));  // ten minutes: checks at 0, 5 and 10, the turn at 7.5
  std::vector<Time> want = {start_, start_ + std::chrono::minutes(5), turn, start_ + std::chrono::minutes(10)};
  EXPECT_EQ(calls, want);
}

TEST_F(LoopTest, RefusedLangfuseKeysKeepTheEventsBackOffAndShowInTheHeartbeat) {
  fault(Value(json::Object{{"path_prefix", "/api/public/otel"}, {"status", 401}, {"count", -1}}));
  env_.steps.recheck = [this](helper& h, Time) {
    if (!h.st.Outbox.empty() || h.st.Usage.count("done")) return;
    h.st.Usage["done"] = "1";
    span s;
    s.name = "git-commit";
    s.id = "git-commit:" + cfg_.LaptopID;
    s.time = now_;
    emit(h, s);
  };
  const std::string traces = "/api/public/otel/v1/traces";
  size_t before = requests(traces);
  ASSERT_TRUE(run(10));  // five minutes
  size_t tried = requests(traces) - before;
  EXPECT_GE(tried, 2u);
  EXPECT_LE(tried, 4u) << "one minute, then two, then four between tries, not every round";
  EXPECT_EQ(loadState(data_ / "state.json").Outbox.size(), 1u) << "the event waits";
  EXPECT_EQ(count("Langfuse refuses the events (HTTP 401)"), 1u) << log_;
  EXPECT_EQ(count("Langfuse refused"), 0u);
  auto beats = heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  std::string errs = json::Write(*beats[0].Find("recent_errors"));
  EXPECT_NE(errs.find("Langfuse refuses the events (HTTP 401)"), std::string::npos) << errs;
  EXPECT_NE(errs.find("\"tool\":\"quorvane\""), std::string::npos) << errs;
  EXPECT_NE(testing::ReadAll(data_ / "cache/problems.json").find("Langfuse refuses"), std::string::npos);

  // The key mended: the waiting event goes out with the next try, and the problem ends.
  control("DELETE", "/_control/faults");
  ASSERT_TRUE(run(40));
  EXPECT_TRUE(loadState(data_ / "state.json").Outbox.empty());
  Value spans = control("GET", "/_control/spans?name=git-commit");
  EXPECT_NE(json::Write(spans).find(ids("git-commit:" + cfg_.LaptopID).first), std::string::npos);
  EXPECT_EQ(count("Langfuse takes the events again"), 1u) << log_;
  EXPECT_EQ(testing::ReadAll(data_ / "cache/problems.json"), "{}");
}

TEST_F(LoopTest, AProxyAskingForALoginIsReportedNotTakenForAnAnswer) {
  fault(Value(json::Object{{"path_prefix", "/"}, {"status", 407}, {"count", -1}}));
  ASSERT_TRUE(run(2));
  EXPECT_EQ(count("backend: not reachable: the proxy asks for a login (HTTP 407)"), 1u) << log_;
  EXPECT_EQ(count("policy: not reachable: the proxy asks for a login"), 1u) << log_;
  EXPECT_FALSE(platform::Exists(data_ / "cache/policy.json")) << "a 407 is no policy";
  EXPECT_NE(testing::ReadAll(data_ / "cache/problems.json").find("\"error\": \"the proxy asks for a login\""),
            std::string::npos);
  EXPECT_TRUE(heartbeats().empty());
  // The proxy lets the requests through again: the problem goes, and the heartbeat tells it.
  control("DELETE", "/_control/faults");
  ASSERT_TRUE(run(1));
  EXPECT_EQ(testing::ReadAll(data_ / "cache/problems.json"), "{}");
  auto beats = heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_NE(json::Write(*beats[0].Find("recent_errors")).find("the proxy asks for a login"), std::string::npos);
  ASSERT_TRUE(run(1));
  beats = heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[1].Find("recent_errors")->as_array().size(), 0u) << "reported once";
}

TEST_F(LoopTest, TheHelpersOwnProblemsShareTheFiftyRecordsOfAHeartbeat) {
  for (int i = 0; i < 50; ++i) testing::WriteAll(data_ / ("spool/errors/e" + std::to_string(100 + i) + ".json"), "{}");
  // A problem the last run left: reported again by this one.
  testing::WriteAll(data_ / "cache/problems.json",
                    R"j({"langfuse":{"error":"Langfuse refuses the events (HTTP 403)","since":"2026-03-01T07:00:00Z"}})j");
  ASSERT_TRUE(run(1));
  auto beats = heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  const auto& sent = beats[0].Find("recent_errors")->as_array();
  EXPECT_EQ(sent.size(), 50u);
  EXPECT_EQ(sent.back().GetString("error"), "Langfuse refuses the events (HTTP 403)");
  EXPECT_EQ(sent.back().GetString("time"), "2026-03-01T07:00:00Z");
  EXPECT_TRUE(platform::Exists(data_ / "spool/errors/e149.json")) << "the fiftieth record waits";
  EXPECT_FALSE(platform::Exists(data_ / "spool/errors/e148.json"));
  EXPECT_NE(testing::ReadAll(data_ / "cache/problems.json").find("HTTP 403"), std::string::npos)
      << "nothing was sent that shows the keys work again";
  // Another start does not tell it again before a day has passed.
  ASSERT_TRUE(run(1));
  beats = heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(json::Write(*beats[1].Find("recent_errors")), "[{}]") << "only the waiting record";
}

TEST_F(LoopTest, AnErrorObjectIsNoPolicyAndTheLastOneStays) {
  control("POST", "/_control/policy",
          Value(json::Object{{"company_domains", json::Array{"example.com"}}, {"company_only_tools", json::Array{"claude"}}}));
  ASSERT_TRUE(run(1));
  const std::string path = data_ / "cache/policy.json";
  const std::string kept = testing::ReadAll(path);
  for (Value answer : {Value(json::Object{{"error", "unauthorized"}}), Value::MakeObject(),
                       Value(json::Object{{"company_domains", "example.com"}}),
                       Value(json::Object{{"company_accounts", json::Array{1}}})}) {
    control("POST", "/_control/policy", answer);
    log_.clear();
    ASSERT_TRUE(run(1));
    EXPECT_EQ(testing::ReadAll(path), kept) << json::Write(answer);
    EXPECT_EQ(count(": the last policy stays"), 1u) << log_;
  }
  auto [pol, ok] = cfg_.Policy();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(pol.Personal("claude", "me@gmail.com")) << "the policy still keeps personal chats out";
}

TEST_F(LoopTest, AStopIsHonouredBetweenFilesAndLeavesASavedState) {
  std::vector<std::string> handled;
  Stop stop;
  env_.steps.files = [](helper&) {
    std::vector<chatFile> out;
    for (int i = 0; i < 5; ++i) out.push_back({"claude", "f" + std::to_string(i), "/h/f" + std::to_string(i)});
    return out;
  };
  env_.steps.file = [&](helper& h, const chatFile& f, Time) {
    handled.push_back(f.path);
    h.st.Scanned[f.path] = 1;
    if (handled.size() == 2) stop.Cancel();
  };
  env_.steps.recheck = [&](helper&, Time) { ADD_FAILURE() << "no step after the stop but the save"; };
  rounds_ = 100;
  ASSERT_TRUE(RunContext(stop, cfg_, "1.2.2", env_));
  EXPECT_EQ(handled.size(), 2u);
  EXPECT_EQ(loadState(data_ / "state.json").Scanned.size(), 2u);
  EXPECT_NE(log_.find("helper stopped"), std::string::npos);
}

TEST_F(LoopTest, ACrashEndsTheRunAndItsInputIsSkippedTheThirdTime) {
  env_.steps.files = [](helper&) {
    return std::vector<chatFile>{{"claude", "ok", "/h/ok.jsonl"}, {"claude", "bad", "/h/bad.jsonl"}};
  };
  int ok_seen = 0;
  env_.steps.file = [&](helper&, const chatFile& f, Time) {
    if (f.rel == "bad") throw std::runtime_error("poisoned line");
    ++ok_seen;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = run(3);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(errCrashed));
    EXPECT_FALSE(platform::Exists(data_ / "helper/helper.lock")) << "released after the crash";
  }
  EXPECT_EQ(count("helper crashed: poisoned line\\n  in step files, handling file /h/bad.jsonl"), 2u) << log_;
  ASSERT_TRUE(run(3));
  EXPECT_EQ(count("skipped file /h/bad.jsonl: it crashed the helper 2 times"), 1u) << log_;
  EXPECT_EQ(ok_seen, 2 + 3);
}

TEST_F(LoopTest, TheLockIsRefreshedAndReleasedOnlyWhileItIsOurs) {
  const std::string lock = data_ / "helper/helper.lock";
  auto old = *timefmt::ParseRFC3339("2020-01-01T00:00:00Z");
  env_.steps.recheck = [&](helper&, Time) { ASSERT_TRUE(platform::SetFileTimes(lock, old)); };
  between_ = [&] { EXPECT_GT(platform::ModTime(lock).value(), old) << "touched after the round"; };
  ASSERT_TRUE(run(2));
  // Broken and taken by another helper meanwhile: its lock stays.
  between_ = [&] { testing::WriteAll(lock, "1"); };
  ASSERT_TRUE(run(1));
  EXPECT_EQ(testing::ReadAll(lock), "1");
}

}  // namespace
}  // namespace quorvane::helper
