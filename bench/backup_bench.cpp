// A backlog of new transcripts in one round, against a devstack on loopback: the chunks it
// goes as, the bytes on the wire, the peak memory, and the round's wall time against the
// references on the same files: zlib's deflate at level 6 in memory, the `gzip -6` program
// (whose output is the reference for the bytes on the wire) and `pigz -p 2` (when installed). The default is one 20 MiB file; a first catch-up after an
// install is many files (e.g. `backup_bench 1 2000 2000`).
//
// Usage: backup_bench [runs] [files] [MiB in all]   (default 5 1 20; Linux: devstack is a Linux program)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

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

// Takes its own copy, so the caller's samples keep their run order. An even count gives the upper
// middle value: with four samples, index 2 is the third smallest. The vector must hold at least
// one value. round_ms and gzip_ms gain one per run and runs is at least 1; the other two series
// are tested for empty before printing.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// VmHWM is the kernel's high-water mark of resident memory. strtol skips the blanks after the
// six-character label and stops at the unit. A result of -1 never reaches the report, because main
// keeps the larger of it and a peak that starts at 0.
long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// zlib's own deflate at level 6 with a gzip wrapper, as `gzip -6` makes it: the reference
// stays zlib whatever the program compresses with.
size_t zlibGzipSize(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip header and trailer instead of zlib's own.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  // deflateBound gives the worst-case size for this stream's settings, so it comes after the init,
  // and one deflate call with Z_FINISH has room to complete.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = out.size() - zs.avail_out;
  deflateEnd(&zs);
  // Anything but Z_STREAM_END means the stream is incomplete, so its size is dropped and 0
  // returned, as for a failed init.
  return rc == Z_STREAM_END ? n : 0;
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Transcript-like lines: JSON records of words, so that gzip finds what it finds in real ones.
std::string transcript(size_t bytes, unsigned seed) {
  static const char* words[] = {"the",  "file", "function", "return", "error", "value", "test",  "commit",
                                "line", "make", "build",    "cmake",  "const", "std",   "string", "result",
                                "fix",  "path", "json",     "offset", "chunk", "read",  "write", "round"};
  // A fixed seed gives the same words and numbers on every run, which keeps results comparable
  // between runs.
  std::mt19937 rng(seed);
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    std::string text;
    // Between 20 and 219 words a record, so line lengths vary.
    int len = 20 + static_cast<int>(rng() % 200);
    for (int i = 0; i < len; ++i) {
      text += words[rng() % std::size(words)];
      text += (rng() % 9 == 0) ? std::to_string(rng() % 100000) + " " : " ";
    }
    out += R"({"type":"assistant","uuid":")" + std::to_string(rng()) + R"(","n":)" + std::to_string(++n) +
           R"(,"message":{"role":"assistant","content":[{"type":"text","text":")" + text + "\"}]}}\n";
  }
  // The last record usually overshoots and is cut to the exact size. Its final byte then becomes a
  // newline, so the file ends on a finished line even though that record may be broken JSON. bytes
  // must be at least 1, since back() needs a character.
  out.resize(bytes);
  out.back() = '\n';
  return out;
}

// A failed request gives an empty string, which the caller's JSON parse turns into no uploads. The
// HTTP status is not looked at.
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
  // atoi yields 0 for text that is no number, and max lifts that to 1.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int nfiles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const size_t total = (argc > 3 ? std::max(1, std::atoi(argv[3])) : 20) * (size_t(1) << 20);
  std::string base = platform::TempDir() + "/quorvane-backup-bench-" + std::to_string(platform::CurrentPid());
  std::string data = base + "/data", home = base + "/home", ds = base + "/devstack";
  fs::create_directories(FsPath(data + "/helper"));
  fs::create_directories(FsPath(home));
  auto started = platform::Run({.program = "/bin/sh",
                                .args = {QUORVANE_BENCH_FIXTURE, "start", QUORVANE_BENCH_DEVSTACK, ds, "devstack-token",
                                         "pk-lf-devstack:sk-lf-devstack"}});
  int port = 0;
  // If the file is missing or unreadable, port stays 0, which the next test treats as a failed
  // start.
  std::ifstream(FsPath(ds + "/port")) >> port;
  if (!started || started->exit_code != 0 || port == 0) {
    std::fprintf(stderr, "devstack did not start: %s\n", started ? started->output.c_str() : "");
    return 1;
  }

  const size_t kBacklog = total;
  std::vector<std::string> paths;
  for (int i = 0; i < nfiles; ++i) {
    std::string id = "c" + std::to_string(i);
    std::string path = home + "/.cursor/projects/bench/agent-transcripts/" + id + "/" + id + ".jsonl";
    fs::create_directories(FsPath(path).parent_path());
    // Seeding by index makes the files differ from one another. The division drops a remainder: 20
    // MiB over 3 files is 6990506 bytes each, 2 bytes short of the total.
    std::string bytes = transcript(total / nfiles, 7 + i);
    std::ofstream(FsPath(path), std::ios::binary) << bytes;
    paths.push_back(path);
  }
  // The names go through xargs: thousands of them exceed what one argument may hold.
  std::string names;
  for (const auto& p : paths) names += p + "\n";
  std::ofstream(FsPath(base + "/names")) << names;
  const std::string fileList = "xargs -d '\\n' < '" + base + "/names' ";
  preinstall::Snapshot snap;
  // Dated an hour back, so the transcripts just written are newer than the snapshot.
  snap.CreatedAt = platform::Now() - std::chrono::hours(1);
  if (!snap.Save(data + "/preinstall.json")) return 1;

  std::vector<double> round_ms, gzip_ms, gzip_cmd_ms, pigz_ms;
  // wire, chunks, compressed, gzip_bytes and left describe the last run only, while peak is the
  // highest of all runs.
  int64_t wire = 0;
  long peak = 0;
  std::vector<int64_t> chunks;
  size_t compressed = 0, gzip_bytes = 0;
  std::string log;  // the helper's log of the runs, shown when files were left behind
  int64_t left = 0;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    compressed = 0;
    for (const auto& p : paths)  // one file in memory at a time, as the round holds them
      compressed += zlibGzipSize(platform::ReadFile(p).value_or(""));
    gzip_ms.push_back(msSince(t0));
    t0 = Clock::now();
    auto cmd = platform::Run(
        {.program = "/bin/sh", .args = {"-c", fileList + "gzip -6 -c | wc -c > '" + base + "/gzip-bytes'"}});
    if (cmd && cmd->exit_code == 0) gzip_cmd_ms.push_back(msSince(t0));
    std::ifstream(FsPath(base + "/gzip-bytes")) >> gzip_bytes;
    t0 = Clock::now();
    // Without pigz, `command -v` fails and the shell exits non-zero, so pigz_ms stays empty and
    // its row is not printed.
    cmd = platform::Run({.program = "/bin/sh",
                         .args = {"-c", "command -v pigz >/dev/null && " + fileList + "pigz -6 -p 2 -c > /dev/null"}});
    if (cmd && cmd->exit_code == 0) pigz_ms.push_back(msSince(t0));

    config::Config cfg;
    cfg.Dir = data;
    cfg.Home = home;
    cfg.BackendURL = cfg.LangfuseURL = "http://127.0.0.1:" + std::to_string(port);
    cfg.HelperToken = "devstack-token";
    // The run number gives each round its own laptop ID, so the uploads query below returns this
    // run's chunks and not those of earlier runs.
    cfg.LaptopID = "bench-" + std::to_string(platform::CurrentPid()) + "-" + std::to_string(run);
    std::error_code ec;
    // Each run must start with no saved state, or the files sent by the run before could count as
    // done.
    fs::remove(FsPath(data + "/state.json"), ec);
    fs::remove(FsPath(data + "/helper/sending.jsonl"), ec);
    Env env = RealEnv();
    env.out = [&log](std::string_view line) { log += line; };
    env.crashNote = false;
    auto made = newHelper(cfg, "bench", env);
    if (!made) return 1;
    quorvane::helper::helper& h = **made;
    Time now = platform::Now();
    h.lastHourly = h.lastPolicy = h.lastBeat = h.lastUpdate = now;
    h.sent = std::map<std::string, int64_t>{};  // first contact done: only the backlog is timed
    // Writing 5 resets VmHWM to the current resident size. Without it the mark would still include
    // the zlib pass, which held whole files and their output.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak below is the round's own
    t0 = Clock::now();
    round(h, now);
    round_ms.push_back(msSince(t0));
    left = h.queue;
    // Read before the uploads are fetched and parsed, as that would add to the mark.
    peak = std::max(peak, peakRssKiB());

    auto ups = json::Parse(get(port, "/_control/uploads?laptop_id=" + cfg.LaptopID));
    chunks.clear();
    wire = 0;
    if (ups && ups->is_object())
      for (const auto& u : ups->Find("uploads")->as_array()) {
        chunks.push_back(u.Find("length")->as_int());
        // An upload without an integer compressed_length adds nothing. If wire ends at 0, the
        // bytes-on-the-wire line is left out.
        if (const auto* c = u.Find("compressed_length"); c && c->is_integer()) wire += c->as_int();
      }
  }
  (void)platform::Run({.program = "/bin/sh", .args = {QUORVANE_BENCH_FIXTURE, "stop", ds}});

  double mib = static_cast<double>(kBacklog) / (1 << 20);
  // Size over median seconds: 20 MiB in a median of 500 ms is 40 MiB/s.
  double round_rate = mib / (medianOf(round_ms) / 1000), gzip_rate = mib / (medianOf(gzip_ms) / 1000);
  std::printf("backlog: %d files, %.0f MiB of transcript, gzip -6 makes %.1f MiB of them (zlib -6 in memory %.1f MiB); runs: %d\n",
              nfiles, mib, gzip_bytes / 1048576.0, compressed / 1048576.0, runs);
  if (chunks.size() <= 8) {
    std::printf("chunks of the round:");
    for (auto c : chunks) std::printf(" %.2f MiB", c / 1048576.0);
    std::printf("\n");
  } else {
    std::printf("chunks of the round: %zu\n", chunks.size());
  }
  if (wire > 0 && gzip_bytes > 0)
    std::printf("bytes on the wire: %.1f MiB, %.1f%% of the gzip -6 program's output (target within 2%%)\n", wire / 1048576.0,
                100.0 * static_cast<double>(wire) / static_cast<double>(gzip_bytes));
  std::printf("peak resident memory during the round: %.1f MB (target < 64 MB)\n", peak / 1024.0);
  std::printf("round (read, gzip, SHA-256, upload, devstack's answer)  median %.0f ms  %.1f MiB/s\n", medianOf(round_ms),
              round_rate);
  std::printf("zlib -6 in memory, file by file, one thread            median %.0f ms  %.1f MiB/s\n", medianOf(gzip_ms),
              gzip_rate);
  if (!gzip_cmd_ms.empty())
    std::printf("reference: gzip -6 program on the files              median %.0f ms  %.1f MiB/s  (round: %.2fx its wall time; target <= 0.6x)\n",
                medianOf(gzip_cmd_ms), mib / (medianOf(gzip_cmd_ms) / 1000), medianOf(round_ms) / medianOf(gzip_cmd_ms));
  if (!pigz_ms.empty())
    std::printf("reference: pigz -6 -p 2 on the files                 median %.0f ms  %.1f MiB/s  (round: %.2fx its wall time)\n",
                medianOf(pigz_ms), mib / (medianOf(pigz_ms) / 1000), medianOf(round_ms) / medianOf(pigz_ms));
  if (left > 0) std::printf("files left for a later round: %lld; the helper's log:\n%s", static_cast<long long>(left), log.c_str());
  // A ratio of speeds, so higher is better: a 500 ms round against 250 ms of zlib prints 50%.
  std::printf("round / zlib -6 in memory: %.0f%% of its rate\n", 100 * round_rate / gzip_rate);
  double load[3] = {0, 0, 0};
  if (std::ifstream la("/proc/loadavg"); la) la >> load[0] >> load[1] >> load[2];
  std::printf("machine load during the run: %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  std::error_code ec;
  fs::remove_all(FsPath(base), ec);
  return 0;
}
