// The real recorders behind the real hook and drain: fixture sessions of the three tools go
// through `quorvane hook` and arrive in devstack's Langfuse ingestion as traces.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "install/recorders.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/system.h"
#include "preinstall/snapshot.h"
#include "testing/testing.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char kInstalledAt[] = "2026-12-18T12:00:00Z";

std::string onPath(const std::string& name) {
  for (const auto& dir : text::Split(platform::Getenv("PATH"), ':')) {
    std::error_code ec;
    if (!dir.empty() && fs::exists(FsPath(dir + "/" + name), ec)) return dir + "/" + name;
  }
  return "";
}

struct Span {
  std::string trace, id, parent, name, type;
  json::Value attrs;
  std::string start, end;  // Unix nanoseconds, decimal
};

class RecordersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures = QUORVANE_FIXTURES;
    std::string port = text::Split(testing::ReadAll(platform::Getenv("DEVSTACK_PORT_FILE")), '\n')[0];
    ASSERT_FALSE(port.empty()) << "devstack did not start (no port in DEVSTACK_PORT_FILE)";
    ASSERT_TRUE(fs::is_directory(FsPath(fixtures))) << "fixtures missing at " << fixtures;
    python = onPath("python3");
    node = onPath("node");
    ASSERT_FALSE(python.empty() || node.empty()) << "python3 and node are needed (scripts/setup installs them)";
    base = "http://127.0.0.1:" + port;
    laptop = testing::UniqueName(std::string("e2e-rec-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());

    fs::path program = FsPath(QUORVANE_PROGRAM);
    fs::create_directories(FsPath(data / "bin"));
    exe = data / ("bin/" + Utf8(program.filename()));
    fs::copy_file(program, FsPath(exe));
    fs::create_directories(FsPath(home.path()));
    cfg.Dir = data.path();
    cfg.LangfuseURL = base + "/";
    cfg.PublicKey = "pk-lf-devstack";
    cfg.SecretKey = "sk-lf-devstack";
    cfg.LaptopID = laptop;
    cfg.Name = "Ada Lovelace";
    cfg.NameSlug = "ada-lovelace";
    cfg.Home = home.path();
    cfg.Python = python;
    cfg.Node = node;
    copyBuiltInRecorders();
    ASSERT_TRUE(cfg.Save());
    // The install of an empty home, made before the recorded sessions began (they carry
    // their real times, and nothing from before an install is ever sent).
    preinstall::Snapshot snap;
    snap.CreatedAt = *timefmt::ParseRFC3339(kInstalledAt);
    ASSERT_TRUE(snap.Save(cfg.Path("preinstall.json")));
  }

  // The recorder tree the program carries, laid out as the install lays it out.
  void copyBuiltInRecorders() {
    auto tree = install::builtInRecorders();
    ASSERT_TRUE(tree.has_value());
    for (const auto& row : install::RecorderTable()) {
      auto files = tree->Walk(row.source);
      ASSERT_TRUE(files.has_value());
      std::string dest = cfg.Path({"recorders", row.destination});
      for (const auto& [path, bytes] : *files) {
        std::string rel = path.substr(row.source.size());
        testing::WriteAll(rel.empty() ? dest : dest + rel, bytes);
      }
      cfg.Recorders[std::string(row.name)] = row.name == "cursor" ? dest + "/index.mjs" : dest;
    }
  }

  platform::RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    platform::RunRequest req{.program = exe, .args = args, .stdin_bytes = input, .timeout = 60s};
    auto r = platform::Run(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::RunResult{};
  }

  // A fixture transcript placed in the home, and the tool's Stop event pointing at it.
  std::string place(const std::string& transcript, const std::string& rel, const std::string& event_file) {
    std::string path = home / rel;
    testing::WriteAll(path, testing::ReadAll(fixtures + "/" + transcript));
    auto ev = json::Parse(testing::ReadAll(fixtures + "/" + event_file));
    EXPECT_TRUE(ev.has_value());
    ev->Set("transcript_path", path);
    ev->Set("cwd", home.path());
    return json::Write(*ev);
  }

  // Waits until the drain of the chat has finished its runs: `runs` lines in the tool's log
  // and no lock or pending file left.
  void waitDrained(const std::string& tool, const std::string& chat, size_t runs, size_t failures = 0) {
    std::string log = cfg.Path({"logs", tool + ".log"});
    bool drained = testing::WaitUntil(
        [&] {
          size_t ran = 0;  // a run's line carries its error; a failed run adds its output's tail
          for (const auto& line : text::Split(testing::ReadAll(log), '\n')) ran += line.find(" err=") != std::string::npos;
          return ran >= runs && !fs::exists(FsPath(cfg.Path({"spool", "locks", tool + "-" + chat + ".lock"})));
        },
        120s);
    ASSERT_TRUE(drained) << testing::ReadAll(log) << testing::ReadAll(cfg.Path({"logs", "hook.log"}));
    std::string text = testing::ReadAll(log);
    size_t failed = 0;
    for (const auto& line : text::Split(text, '\n')) {
      if (line.find(" err=") != std::string::npos && !text::EndsWith(line, "err=<nil>")) ++failed;
    }
    EXPECT_EQ(failed, failures) << text;
  }

  // A Langfuse answer scripted for the next `count` ingestion requests.
  void langfuseFault(int status, int count) {
    platform::HttpClient http;
    platform::HttpRequest req;
    req.method = "POST";
    req.url = base + "/_control/fault";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::Write(json::Value(json::Object{
        {"path_prefix", "/api/public/otel"}, {"status", status}, {"count", count}}));
    req.limit = 30s;
    auto r = http.Do(req);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  }

  // The Cursor fixture's events, each pointed at the home folder.
  std::vector<std::string> cursorEvents() {
    std::vector<std::string> out;
    for (const auto& line : text::Split(testing::ReadAll(fixtures + "/cursor/hook-events.jsonl"), '\n')) {
      if (text::TrimSpace(line).empty()) continue;
      auto ev = json::Parse(line);
      EXPECT_TRUE(ev.has_value());
      if (!ev) continue;
      ev->Set("workspace_roots", json::Value(json::Array{json::Value(home.path())}));
      out.push_back(json::Write(*ev));
    }
    return out;
  }

  // The spans devstack holds for this test's laptop.
  std::vector<Span> spans() {
    platform::HttpClient http;
    platform::HttpRequest req;
    req.url = base + "/_control/spans";
    req.limit = 30s;
    req.body_limit = 256u << 20;
    auto r = http.Do(req);
    EXPECT_TRUE(r.has_value());
    std::vector<Span> out;
    if (!r) return out;
    auto doc = json::Parse(r->body);
    EXPECT_TRUE(doc.has_value());
    for (const auto& s : doc->Find("spans")->as_array()) {
      const json::Value* attrs = s.Find("attributes");
      const json::Value* tags = attrs->Find("langfuse.trace.tags");
      bool ours = false;
      if (tags != nullptr && tags->is_array()) {
        for (const auto& t : tags->as_array()) ours |= t.is_string() && t.as_string() == "machine:" + laptop;
      } else if (tags != nullptr && tags->is_string()) {
        ours = tags->as_string().find("machine:" + laptop) != std::string::npos;
      }
      if (!ours) continue;
      out.push_back({s.GetString("traceId"), s.GetString("spanId"), s.GetString("parentSpanId"), s.GetString("name"),
                     attrs->GetString("langfuse.observation.type"), *attrs, s.GetString("startTimeUnixNano"),
                     s.GetString("endTimeUnixNano")});
    }
    return out;
  }

  // Each trace has one root of type agent, every other span hangs below a span of its trace,
  // and every span names the chat as its session and the developer as its user.
  std::map<std::string, std::multiset<std::string>> checkTree(const std::vector<Span>& all, const std::string& chat) {
    std::map<std::string, std::multiset<std::string>> types;
    std::map<std::string, std::set<std::string>> ids;
    for (const auto& s : all) ids[s.trace].insert(s.id);
    for (const auto& s : all) {
      types[s.trace].insert(s.type);
      EXPECT_EQ(s.attrs.GetString("langfuse.session.id"), chat) << s.name;
      EXPECT_EQ(s.attrs.GetString("langfuse.user.id"), "ada-lovelace") << s.name;
      if (s.parent.empty()) {
        EXPECT_EQ(s.type, "agent") << s.name;
      } else {
        EXPECT_TRUE(ids[s.trace].count(s.parent)) << s.name << " has a parent outside its trace";
      }
    }
    return types;
  }

  std::set<std::string> idsOf(const std::vector<Span>& all) {
    std::set<std::string> out;
    for (const auto& s : all) out.insert(s.trace + "/" + s.id);
    return out;
  }

  std::string fixtures, python, node, base, laptop, exe;
  testing::TempDir data, home;
  config::Config cfg;
};

TEST_F(RecordersEndToEnd, ClaudeCodeTurnBecomesOneTraceAndARepeatSendsNothingNew) {
  const std::string chat = "a91d2855-76ac-44aa-8ff0-39b3fc1a581d";
  std::string event = place("claude/transcript.jsonl", ".claude/projects/-home-dev-src-shop/" + chat + ".jsonl",
                            "claude/hook-Stop.json");
  EXPECT_EQ(run({"hook", "claude"}, event).output, "{}\n");
  waitDrained("claude", chat, 1);
  auto first = spans();
  auto types = checkTree(first, chat);
  ASSERT_EQ(types.size(), 1u);
  const auto& t = types.begin()->second;
  EXPECT_EQ(t.count("agent"), 1u);
  EXPECT_GE(t.count("generation"), 1u);
  EXPECT_GE(t.count("tool"), 1u);  // the git commit
  bool usage = false;
  for (const auto& s : first) usage |= s.type == "generation" && !s.attrs.GetString("langfuse.observation.usage_details").empty();
  EXPECT_TRUE(usage);

  EXPECT_EQ(run({"hook", "claude"}, event).output, "{}\n");
  waitDrained("claude", chat, 2);
  EXPECT_EQ(idsOf(spans()), idsOf(first));
}

TEST_F(RecordersEndToEnd, CodexTurnBecomesOneTrace) {
  const std::string chat = "01a28943-73b3-7181-aec8-004648dcaf44";
  std::string event =
      place("codex/rollout.jsonl", ".codex/sessions/2026/12/18/rollout-2026-12-18T13-07-08-" + chat + ".jsonl",
            "codex/hook-Stop.json");
  EXPECT_EQ(run({"hook", "codex"}, event).output, "{}\n");
  waitDrained("codex", chat, 1);
  auto types = checkTree(spans(), chat);
  ASSERT_EQ(types.size(), 1u);
  const auto& t = types.begin()->second;
  EXPECT_EQ(t.count("agent"), 1u);
  EXPECT_GE(t.count("generation"), 1u);
  EXPECT_GE(t.count("tool"), 1u);
}

TEST_F(RecordersEndToEnd, CursorSessionEventByEventBecomesATracePerTurnTimedByArrival) {
  const std::string chat = "3f1c9a52-7e4b-4d8e-9a61-2b0c5d7e8f10";
  size_t n = 0;
  for (const auto& ev : cursorEvents()) {
    auto out = run({"hook", "cursor"}, ev);
    EXPECT_EQ(out.exit_code, 0);
    ++n;
    std::this_thread::sleep_for(20ms);  // arrivals a little apart, as in a real session
  }
  waitDrained("cursor", chat, n);
  auto all = spans();
  auto types = checkTree(all, chat);
  ASSERT_EQ(types.size(), 2u);  // two prompts
  for (const auto& [trace, t] : types) {
    EXPECT_EQ(t.count("agent"), 1u) << trace;
    EXPECT_GE(t.count("tool"), 1u) << trace;
  }
  // Observations end by the last line's arrival (they may start earlier by a duration the
  // event names), and each turn's root starts when its prompt arrived: not when a drain
  // happened to run.
  std::vector<int64_t> arrivals;
  for (const auto& line : text::Split(testing::ReadAll(cfg.Path({"spool", "cursor", chat + ".jsonl"})), '\n')) {
    if (line.empty()) continue;
    auto t = timefmt::ParseRFC3339(json::Parse(line)->GetString("quorvane_time"));
    ASSERT_TRUE(t.has_value()) << line;
    arrivals.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count());
  }
  ASSERT_EQ(arrivals.size(), n);
  std::set<int64_t> root_starts;
  for (const auto& sp : all) {
    EXPECT_LE(std::stoll(sp.end), arrivals.back()) << sp.name;
    if (sp.parent.empty()) root_starts.insert(std::stoll(sp.start));
  }
  // The prompts are the second and the tenth event.
  EXPECT_EQ(root_starts, (std::set<int64_t>{arrivals[1], arrivals[9]}));
}

TEST_F(RecordersEndToEnd, CursorTurnRefusedOnItsStopLineIsSentWithTheNextEvent) {
  const std::string chat = "3f1c9a52-7e4b-4d8e-9a61-2b0c5d7e8f10";
  auto events = cursorEvents();
  ASSERT_GE(events.size(), 10u);
  // Up to the first turn's stop (the ninth event) ...
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(run({"hook", "cursor"}, events[i]).exit_code, 0);
  waitDrained("cursor", chat, 8);
  // ... whose send Langfuse answers 503 ...
  langfuseFault(503, 1);
  EXPECT_EQ(run({"hook", "cursor"}, events[8]).exit_code, 0);
  waitDrained("cursor", chat, 9, 1);
  auto roots = [&] {
    size_t n = 0;
    for (const auto& sp : spans()) n += sp.parent.empty();
    return n;
  };
  EXPECT_EQ(roots(), 0u) << "the turn's root waits for the stop line";
  // ... and the next event of the chat sends what was kept.
  EXPECT_EQ(run({"hook", "cursor"}, events[9]).exit_code, 0);
  waitDrained("cursor", chat, 10, 1);
  EXPECT_EQ(roots(), 1u);
  checkTree(spans(), chat);
}

TEST_F(RecordersEndToEnd, ClaudeCodeOneHourCacheWritesAreSplitAndSecretsRedacted) {
  const std::string chat = "a91d2855-76ac-44aa-8ff0-39b3fc1a581d";
  const std::string token = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
  std::string event = place("claude/transcript.jsonl", ".claude/projects/-home-dev-src-shop/" + chat + ".jsonl",
                            "claude/hook-Stop.json");
  // The recorded session with a one-hour cache write and a token in the git command's output.
  std::string path = home / (".claude/projects/-home-dev-src-shop/" + chat + ".jsonl");
  std::string rows;
  bool cached = false, planted = false;
  for (const auto& line : text::Split(testing::ReadAll(path), '\n')) {
    if (line.empty()) continue;
    auto row = json::Parse(line);
    ASSERT_TRUE(row.has_value());
    json::Value* msg = row->FindExact("message");
    json::Value* usage = msg != nullptr ? msg->FindExact("usage") : nullptr;
    if (usage != nullptr && usage->FindExact("cache_creation") != nullptr) {  // every row of a reply
      usage->Set("cache_creation_input_tokens", 3000);
      usage->Set("cache_creation", json::Value(json::Object{{"ephemeral_1h_input_tokens", 2000},
                                                            {"ephemeral_5m_input_tokens", 1000}}));
      cached = true;
    }
    if (!planted && line.find("\"tool_result\"") != std::string::npos) {
      std::string with = line;
      size_t at = with.find("\"content\":\"", with.find("\"tool_result\""));
      ASSERT_NE(at, std::string::npos) << line;
      with.insert(at + 11, "GITHUB_TOKEN=" + token + "\\n");
      rows += with + "\n";
      planted = true;
      continue;
    }
    rows += json::Write(*row) + "\n";
  }
  ASSERT_TRUE(cached && planted);
  testing::WriteAll(path, rows);

  EXPECT_EQ(run({"hook", "claude"}, event).output, "{}\n");
  waitDrained("claude", chat, 1);
  auto all = spans();
  checkTree(all, chat);
  bool split = false, redacted = false;
  for (const auto& sp : all) {
    std::string attrs = json::Write(sp.attrs);
    EXPECT_EQ(attrs.find(token), std::string::npos) << sp.name;
    redacted |= attrs.find("[redacted: github-token]") != std::string::npos;
    auto usage = json::Parse(sp.attrs.GetString("langfuse.observation.usage_details"));
    if (usage && usage->Find("input_cache_creation_1h") != nullptr) {
      split |= usage->Find("input_cache_creation_1h")->as_int() == 2000 &&
               usage->Find("input_cache_creation_5m")->as_int() == 1000 &&
               usage->Find("cache_creation_input_tokens") == nullptr;
    }
  }
  EXPECT_TRUE(split) << "a generation carries the one-hour and five-minute cache writes apart";
  EXPECT_TRUE(redacted);
}

}  // namespace
}  // namespace quorvane
