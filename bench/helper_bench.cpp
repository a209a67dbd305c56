// The helper's idle round against a plain fstatat walk of the same trees (the reference:
// what any round must do to notice a change), and its resident memory with the files in
// its state. The trees nest as the tools lay them out: Claude Code
// projects/<p>/<chat>.jsonl and <chat>/subagents/, Codex sessions/YYYY/MM/DD/, Cursor
// projects/<p>/agent-transcripts/<id>/.
//
// The real round: the backups' walk and per-file step over files already backed up (their
// fingerprints in the state, the backend's counts known), accounts by size and time, the
// state encoded and compared, no write when unchanged. No network: the periodic jobs are
// made not due.
//
// Usage: helper_bench [rounds] [files]   (default 15 rounds, 10,000 files)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/path.h"
#include "helper/helper.h"
#include "plain_walk.h"
#include "platform/careful.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "preinstall/snapshot.h"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::helper;

namespace {


long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Where file i lives, relative to the home: of every ten, four Claude Code chats, two of
// their sub-agents, three Codex rollouts and one Cursor transcript.
struct placed {
  std::string tool, rel;  // rel as the backups name it (below the tool's folder)
  std::string path;       // below the home
};

placed place(int i) {
  char buf[160];
  int k = i % 10, n = i / 10;
  if (k < 4) {
    std::snprintf(buf, sizeof buf, "projects/-home-dev-src-p%d/%08d-0000-4000-8000-%012d.jsonl", n % 50, i, i);
    return {"claude", buf, std::string(".claude/") + buf};
  }
  if (k < 6) {
    std::snprintf(buf, sizeof buf, "projects/-home-dev-src-p%d/%08d-0000-4000-8000-%012d/subagents/agent-%d.jsonl",
                  n % 50, i - 2, i - 2, k);
    return {"claude", buf, std::string(".claude/") + buf};
  }
  if (k < 9) {
    int day = n % 300;
    std::snprintf(buf, sizeof buf, "sessions/2026/%02d/%02d/rollout-2026-%02d-%02dT10-00-00-%08d-0000-4000-8000-%012d.jsonl",
                  1 + day / 28, 1 + day % 28, 1 + day / 28, 1 + day % 28, i, i);
    return {"codex", buf, std::string(".codex/") + buf};
  }
  std::snprintf(buf, sizeof buf, "projects/home-dev-src-p%d/agent-transcripts/%08d-c/%08d-c.jsonl", n % 50, i, i);
  return {"cursor", buf, std::string(".cursor/") + buf};
}

void makeHome(const std::string& home, int files) {
  std::string line = R"({"type":"assistant","message":{"content":"hello"}})" "\n";
  for (int i = 0; i < files; ++i) {
    fs::path path = FsPath(home + "/" + place(i).path);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream(path) << line << line;
  }
  std::ofstream(FsPath(home + "/.claude.json")) << R"({"oauthAccount":{"emailAddress":"dev@example.com"}})";
}

double plainWalkMs(const std::string& home, int files) {
  auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (const char* tool : {"/.claude", "/.codex", "/.cursor"}) n += bench::PlainWalk(home + tool).files;
  if (n != files) {
    std::fprintf(stderr, "helper_bench: the plain walk found %lld files of %d\n", static_cast<long long>(n), files);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const int kFiles = argc > 2 ? std::max(10, std::atoi(argv[2])) : 10000;
  std::string base = platform::TempDir() + "/quorvane-helper-bench-" + std::to_string(platform::CurrentPid());
  std::string data = base + "/data", home = base + "/home";
  fs::create_directories(FsPath(data));
  fs::create_directories(FsPath(home));
  long rss_start = rssKiB();
  makeHome(home, kFiles);
  if (!preinstall::Snapshot{}.Save(data + "/preinstall.json")) return 1;

  config::Config cfg;
  cfg.Dir = data;
  cfg.Home = home;
  cfg.BackendURL = cfg.LangfuseURL = "http://127.0.0.1:9";
  cfg.HelperToken = "t";
  Env env = RealEnv();
  Time now = platform::Now();
  env.now = [&] { return now; };
  env.out = [](std::string_view) {};
  auto made = newHelper(cfg, "bench", env);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  quorvane::helper::helper& h = **made;
  // Everything backed up already: the backend's counts known, the fingerprints in the state.
  h.sent = std::map<std::string, int64_t>{};
  for (int i = 0; i < kFiles; ++i) {
    placed p = place(i);
    std::string path = Utf8((FsPath(home) / FsPath(p.path)).make_preferred());
    std::string bytes = platform::ReadFile(path).value_or("");
    int64_t size = static_cast<int64_t>(bytes.size());
    (*h.sent)[p.tool + "/" + p.rel] = size;
    h.st.Tails[path] = tail{p.rel, 0, size, platform::Sha256Hex(bytes)};
    h.st.Scanned[path] = size;
  }
  h.lastHourly = h.lastPolicy = h.lastBeat = now;

  round(h, now);  // the first round fills the state and writes it
  auto mtime = platform::ModTime(data + "/state.json");
  size_t state_bytes = fs::file_size(FsPath(data + "/state.json"));
  std::vector<double> walk, idle;
  int touched = 0;  // idle rounds that changed the state (or looked at it as if to), so encoded it
  for (int i = 0; i < rounds; ++i) {
    walk.push_back(plainWalkMs(home, kFiles));
    auto before = h.st.marked();
    auto t0 = std::chrono::steady_clock::now();
    round(h, now);
    idle.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    touched += h.st.marked() != before;
  }
  // Between rounds: what the helper holds through its pause.
  long rss_state = rssKiB();
  bool rewritten = platform::ModTime(data + "/state.json").value_or(Time{}) != mtime.value_or(Time{});
  // The backups' share of the idle round: the walk, and the walk with every file's step.
  std::vector<double> walk_only, backups, encode;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = h.env.steps.files(h);
    walk_only.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (const auto& f : list) h.env.steps.file(h, f, now);
    backups.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    t0 = std::chrono::steady_clock::now();
    std::string bytes = encodeState(h.st);
    encode.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }

  std::printf("files: %d, state.json: %zu bytes, rounds: %d\n", kFiles, state_bytes, rounds);
  std::printf("reference: a plain fstatat walk of the same trees, median %.2f ms\n", medianMs(walk));
  std::printf("idle round       median %.2f ms  (%.2fx the plain walk; target <= 1.5x)\n", medianMs(idle),
              medianMs(idle) / medianMs(walk));
  std::printf("  of it: the backups' walk %.2f ms, walk and every file's step %.2f ms (%.2fx the walk), "
              "encoding the state to compare it %.2f ms\n",
              medianMs(walk_only), medianMs(backups), medianMs(backups) / medianMs(walk), medianMs(encode));
  std::printf("state.json rewritten by idle rounds: %s; state encoded in %d of %d idle rounds\n",
              rewritten ? "yes (FAULT)" : "no", touched, rounds);
  std::printf("resident memory: %.1f MB at start, %.1f MB between idle rounds with %d files in the state (target: 20 MB at 10k, 100 MB at 100k)\n",
              rss_start / 1024.0, rss_state / 1024.0, kFiles);
  // A full outbox on top: 10,000 waiting spans.
  for (int i = 0; i < static_cast<int>(kOutboxCap); ++i) {
    span s;
    s.name = "git-commit";
    s.id = "git-commit:bench:" + std::to_string(i);
    s.time = now;
    s.tags = {"tool:claude-code", "repo:github.com/o/r"};
    s.meta = {{"sha", metaValue::Text(std::string(40, 'f'))}, {"files", metaValue::Int(3)}};
    emit(h, s);
  }
  std::printf("resident memory with a full outbox as well: %.1f MB\n", rssKiB() / 1024.0);
  std::error_code ec;
  fs::remove_all(FsPath(base), ec);
  return 0;
}
