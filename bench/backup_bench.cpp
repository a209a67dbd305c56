// A backlog of 20 MiB of new transcript in one round, against a devstack on loopback: the
// chunks it goes as, and the round's throughput against zlib's gzip -6 on the same bytes
// (in memory, and the gzip program on the file when there is one).
//
// Usage: backup_bench [runs]   (default 5; Linux: devstack is a Linux program)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/gzip.h"
#include "base/json.h"
#include "base/path.h"
#include "helper/helper.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/system.h"
#include "preinstall/snapshot.h"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::helper;
using Clock = std::chrono::steady_clock;

namespace {

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Transcript-like lines: JSON records of words, so that gzip finds what it finds in real ones.
std::string transcript(size_t bytes) {
  static const char* words[] = {"the",  "file", "function", "return", "error", "value", "test",  "commit",
                                "line", "make", "build",    "cmake",  "const", "std",   "string", "result",
                                "fix",  "path", "json",     "offset", "chunk", "read",  "write", "round"};
  std::mt19937 rng(7);
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    std::string text;
    int len = 20 + static_cast<int>(rng() % 200);
    for (int i = 0; i < len; ++i) {
      text += words[rng() % std::size(words)];
      text += (rng() % 9 == 0) ? std::to_string(rng() % 100000) + " " : " ";
    }
    out += R"({"type":"assistant","uuid":")" + std::to_string(rng()) + R"(","n":)" + std::to_string(++n) +
           R"(,"message":{"role":"assistant","content":[{"type":"text","text":")" + text + "\"}]}}\n";
  }
  out.resize(bytes);
  out.back() = '\n';
  return out;
}

std::string get(int port, const std::string& path) {
  platform::HttpClient http;
  platform::HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.limit = std::chrono::seconds(60);
  req.body_limit = size_t(64) << 20;
  auto r = http.Do(req);
  return r ? r->body : "";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string base = platform::TempDir() + "/quorvane-backup-bench-" + std::to_string(platform::CurrentPid());
  std::string data = base + "/data", home = base + "/home", ds = base + "/devstack";
  fs::create_directories(FsPath(data + "/helper"));
  fs::create_directories(FsPath(home));
  auto started = platform::Run({.program = "/bin/sh",
                                .args = {QUORVANE_BENCH_FIXTURE, "start", QUORVANE_BENCH_DEVSTACK, ds, "devstack-token",
                                         "pk-lf-devstack:sk-lf-devstack"}});
  int port = 0;
  std::ifstream(FsPath(ds + "/port")) >> port;
  if (!started || started->exit_code != 0 || port == 0) {
    std::fprintf(stderr, "devstack did not start: %s\n", started ? started->output.c_str() : "");
    return 1;
  }

  const size_t kBacklog = size_t(20) << 20;
  const std::string bytes = transcript(kBacklog);
  const std::string rel = "projects/bench/agent-transcripts/c1/c1.jsonl";
  const std::string path = home + "/.cursor/" + rel;
  fs::create_directories(FsPath(path).parent_path());
  std::ofstream(FsPath(path), std::ios::binary) << bytes;
  preinstall::Snapshot snap;
  snap.CreatedAt = platform::Now() - std::chrono::hours(1);
  if (!snap.Save(data + "/preinstall.json")) return 1;

  std::vector<double> round_ms, gzip_ms, gzip_cmd_ms;
  std::vector<int64_t> chunks;
  size_t compressed = 0;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    auto gz = gzip::Compress(bytes);
    gzip_ms.push_back(msSince(t0));
    compressed = gz ? gz->size() : 0;
    t0 = Clock::now();
    auto cmd = platform::Run({.program = "/bin/sh", .args = {"-c", "gzip -6 -c \"$0\" > /dev/null", path}});
    if (cmd && cmd->exit_code == 0) gzip_cmd_ms.push_back(msSince(t0));

    config::Config cfg;
    cfg.Dir = data;
    cfg.Home = home;
    cfg.BackendURL = cfg.LangfuseURL = "http://127.0.0.1:" + std::to_string(port);
    cfg.HelperToken = "devstack-token";
    cfg.LaptopID = "bench-" + std::to_string(platform::CurrentPid()) + "-" + std::to_string(run);
    std::error_code ec;
    fs::remove(FsPath(data + "/state.json"), ec);
    fs::remove(FsPath(data + "/helper/sending.jsonl"), ec);
    Env env = RealEnv();
    env.out = [](std::string_view) {};
    env.crashNote = false;
    auto made = newHelper(cfg, "bench", env);
    if (!made) return 1;
    quorvane::helper::helper& h = **made;
    Time now = platform::Now();
    h.lastHourly = h.lastPolicy = h.lastBeat = h.lastUpdate = now;
    h.sent = std::map<std::string, int64_t>{};  // first contact done: only the backlog is timed
    t0 = Clock::now();
    round(h, now);
    round_ms.push_back(msSince(t0));

    auto ups = json::Parse(get(port, "/_control/uploads?laptop_id=" + cfg.LaptopID));
    chunks.clear();
    if (ups && ups->is_object())
      for (const auto& u : ups->Find("uploads")->as_array()) chunks.push_back(u.Find("length")->as_int());
  }
  (void)platform::Run({.program = "/bin/sh", .args = {QUORVANE_BENCH_FIXTURE, "stop", ds}});

  double mib = static_cast<double>(kBacklog) / (1 << 20);
  double round_rate = mib / (medianOf(round_ms) / 1000), gzip_rate = mib / (medianOf(gzip_ms) / 1000);
  std::printf("backlog: %.0f MiB of transcript, gzip -6 makes it %.1f MiB; runs: %d\n", mib, compressed / 1048576.0, runs);
  std::printf("chunks of the round:");
  for (auto c : chunks) std::printf(" %.2f MiB", c / 1048576.0);
  std::printf("  (target 8, 8, 4)\n");
  std::printf("round (read, gzip, SHA-256, upload, devstack's answer)  median %.0f ms  %.1f MiB/s\n", medianOf(round_ms),
              round_rate);
  std::printf("zlib gzip -6 in memory                                  median %.0f ms  %.1f MiB/s\n", medianOf(gzip_ms),
              gzip_rate);
  if (!gzip_cmd_ms.empty())
    std::printf("gzip -6 program on the file                             median %.0f ms  %.1f MiB/s\n",
                medianOf(gzip_cmd_ms), mib / (medianOf(gzip_cmd_ms) / 1000));
  std::printf("round / zlib gzip -6: %.0f%%  (target >= 80%%)\n", 100 * round_rate / gzip_rate);
  std::error_code ec;
  fs::remove_all(FsPath(base), ec);
  return 0;
}
