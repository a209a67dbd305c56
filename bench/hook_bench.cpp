// The hook as the AI tools wait for it: the whole `quorvane hook claude` process (config,
// policy, account cache, a preinstall.json of 10,000 chats, a detached drain started) and
// `quorvane hook cursor` with a gate event, each against starting a trivial process, in one
// run. Each timed run is started as leanly as the system allows (input from a file, output
// to the null device); the answers are checked once beforehand. Prints the medians and the
// ratios. The drains the hooks start are left to end (untimed) before the next run, so
// their work is charged to no series.
//
// Usage: hook_bench [runs] [data folder]   (runs >= 20; default 40)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "config/config.h"
#include "platform/measure.h"
#include "lean_run.h"
#include "platform/process.h"
#include "preinstall/snapshot.h"
#include "wrapper/files.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

constexpr int kChats = 10000;

std::string uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-1111-4222-8333-%012d", i * 2654435761u, i);
  return buf;
}

// A data folder as an install leaves it, with the program copied into bin.
std::string prepare(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(FsPath(dir), ec);
  fs::create_directories(FsPath(dir + "/bin"));
  fs::path program = FsPath(QUORVANE_BENCH_PROGRAM);
  std::string exe = dir + "/bin/" + Utf8(program.filename());
  fs::copy_file(program, FsPath(exe));

  config::Config cfg;
  cfg.Dir = dir;
  cfg.Home = dir + "/home";
  cfg.LaptopID = "bench";
  cfg.Name = "Bench Developer";
  cfg.NameSlug = "bench-developer";
  cfg.Version = "1.2.2";
  if (!cfg.Save()) std::exit(1);
  (void)wrapper::WriteAtomic(cfg.Path({"cache", "policy.json"}),
                             R"({"company_accounts":["boss@corp.example"],"company_domains":["corp.example"],)"
                             R"("company_only_tools":["claude","cursor"]})");
  (void)wrapper::WriteAtomic(cfg.Path({"cache", "account.json"}),
                             R"({"claude":{"email":"dev@corp.example","plan":"max"},"codex":{"email":"dev@corp.example"}})");

  preinstall::Snapshot s;
  s.CreatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (int i = 0; i < kChats; ++i) {
    std::string id = uuid(i);
    const char* tool = i % 3 == 0 ? "cursor" : i % 3 == 1 ? "codex" : "claude";
    s.Chats[tool].push_back(id);
    s.Files["C:\\Users\\dev\\.claude\\projects\\C--Users-dev-src-shop\\" + id + ".jsonl"] = 1000 + i;
  }
  for (auto& [tool, ids] : s.Chats) std::sort(ids.begin(), ids.end());
  if (!s.Save(dir + "/preinstall.json")) std::exit(1);
  return exe;
}




}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(20, std::atoi(argv[1])) : 40;
  std::string dir = argc > 2 ? argv[2] : Utf8(fs::temp_directory_path() / "quorvane-hook-bench");
  std::string exe = prepare(dir);
  platform::AdoptOrphans();

  const std::string claude =
      R"({"session_id":"bench-chat-0001","transcript_path":"C:\\Users\\dev\\.claude\\projects\\p\\bench-chat-0001.jsonl",)"
      R"("cwd":"C:\\Users\\dev\\src\\shop","hook_event_name":"Stop","stop_hook_active":false})";
  const std::string gate =
      R"({"conversation_id":"bench-cursor-0001","generation_id":"g1","hook_event_name":"beforeShellExecution",)"
      R"("command":"npm test","cwd":"C:\\Users\\dev\\src\\shop","workspace_roots":["/c:/Users/dev/src/shop"],)"
      R"("user_email":"dev@corp.example"})";

  struct Series {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string input, want;
    std::vector<double> ms;
    std::string inputFile;
  };
  std::vector<Series> series = {
      {"trivial process (static)", QUORVANE_BENCH_TRIVIAL, {}, "", "", {}, {}},
#ifdef QUORVANE_BENCH_SPAWN_FLOOR
      {"spawn floor (static, one spawn)", QUORVANE_BENCH_SPAWN_FLOOR, {}, "", "", {}, {}},
#endif
      {"quorvane version", exe, {"version"}, "", "1.2.2\n", {}, {}},
      {"quorvane hook claude", exe, {"hook", "claude"}, claude, "{}\n", {}, {}},
      {"quorvane hook cursor (gate)", exe, {"hook", "cursor"}, gate, "{\"permission\":\"allow\"}\n", {}, {}},
  };
  for (size_t k = 0; k < series.size(); ++k) {
    auto& s = series[k];
    s.inputFile = dir + "/input-" + std::to_string(k) + ".json";
    if (!wrapper::WriteAtomic(s.inputFile, s.input)) std::exit(1);
    std::string out = bench::answerOf("hook_bench", s.program, s.args, s.input);
    if (out != s.want) {
      std::fprintf(stderr, "hook_bench: %s answered %s\n", s.name, out.c_str());
      return 1;
    }
  }
  // Warm the caches, then interleave the series so that drift hits them all alike.
  for (auto& s : series) {
    for (int i = 0; i < 3; ++i) bench::runOnce("hook_bench", s.program, s.args, s.inputFile);
  }
  for (int i = 0; i < runs; ++i) {
    for (auto& s : series) s.ms.push_back(bench::runOnce("hook_bench", s.program, s.args, s.inputFile));
  }
  if (fs::exists(FsPath(dir + "/logs/hook.log"))) {
    std::fprintf(stderr, "hook_bench: the hook logged errors, see %s/logs/hook.log\n", dir.c_str());
    return 1;
  }
  // Ratios of minimums: the least disturbed run of each, robust on a loaded machine.
  auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  double trivial = least(series[0].ms);
  double spawn = series.size() > 4 ? least(series[1].ms) : 0;
  std::printf("hook benchmark: %d runs each, preinstall.json with %d chats; references: a static trivial process%s\n",
              runs, kChats, spawn > 0 ? " and a static process that spawns /bin/true once (the hook's floor)" : "");
  for (const auto& s : series) {
    std::printf("  %-32s min %7.3f ms  median %7.3f ms  (%.2fx the trivial process", s.name, least(s.ms),
                bench::median(s.ms), least(s.ms) / trivial);
    if (spawn > 0) std::printf(", %.2fx the spawn floor", least(s.ms) / spawn);
    std::printf(")\n");
  }
  if (spawn > 0) std::printf("  target: hook claude at most 2x the spawn floor\n");
  return 0;
}
