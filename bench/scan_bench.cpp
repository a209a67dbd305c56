// The scanners' quick filter on a 20 MB transcript: lines without a marker text are
// rejected before any JSON is read. Prints the filter's rate over those lines and the
// whole scan's rate (marker lines parsed) for the recorded Claude Code and Codex sessions,
// repeated to 20 MB, against the reference `grep -F -c` with the same marker texts on the
// same bytes in a file, and the cost of one usage event. Run: build/native/bench/scan_bench [MB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "helper/helper.h"
#include "helper/scan.h"
#include "helper/usage.h"
#include "testing/testing.h"

using namespace quorvane;

namespace {

struct lines {
  std::vector<std::string> all;
  size_t bytes = 0;
};

lines transcript(const std::string& rel, size_t want) {
  std::string text = testing::ReadAll(std::string(QUORVANE_FIXTURES) + "/" + rel);
  std::vector<std::string> one = text::Split(text, '\n');
  lines out;
  while (out.bytes < want) {
    for (const auto& l : one) {
      if (l.empty()) continue;
      out.all.push_back(l + "\n");
      out.bytes += l.size() + 1;
    }
  }
  return out;
}

template <typename F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool marked(const std::string& l, std::initializer_list<const char*> markers) {
  for (const char* m : markers)
    if (l.find(m) != std::string::npos) return true;
  return false;
}

template <typename Scan>
void run(const char* name, const lines& t, std::initializer_list<const char*> markers, Scan scan) {
  std::vector<const std::string*> rejected;
  size_t rejectedBytes = 0;
  for (const auto& l : t.all) {
    if (marked(l, markers)) continue;
    rejected.push_back(&l);
    rejectedBytes += l.size();
  }
  // The helper's log and records go to a temporary folder, never the work tree.
  testing::TempDir data;
  helper::helper h;
  h.cfg.Dir = data.path();
  h.cfg.Home = "/nonexistent-home";
  h.env.out = [](std::string_view) {};
  h.env.git = [](const std::string&, const std::vector<std::string>&, std::shared_ptr<void>) {
    return wrapper::GitOutput{"", Fail("bench")};
  };
  double best = 1e9, whole = 1e9;
  for (int run = 0; run < 5; ++run) {
    best = std::min(best, seconds([&] {
      for (const auto* l : rejected) scan(h, *l);
    }));
    whole = std::min(whole, seconds([&] {
      for (const auto& l : t.all) scan(h, l);
    }));
  }
  std::printf("%s: %.1f MB, %zu lines (%zu without a marker, %.1f MB)\n", name, t.bytes / 1e6, t.all.size(),
              rejected.size(), rejectedBytes / 1e6);
  // The reference: grep counting the lines that hold a marker, on the same bytes in a file.
  std::string file = data.path() + "/lines.jsonl", all;
  for (const auto& l : t.all) all += l;
  double grep = 0;
  if (platform::WriteFile(file, all)) {
    std::vector<std::string> args = {"-F", "-c"};
    for (const char* m : markers) args.insert(args.end(), {"-e", m});
    args.push_back(file);
    grep = 1e9;
    for (int run = 0; run < 5; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = platform::Run({.program = "/bin/grep", .args = args, .capture = platform::Capture::kStdoutOnly});
      if (!r || r->exit_code != 0) {
        grep = 0;
        break;
      }
      grep = std::min(grep, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::printf("  quick filter: %.2f GB/s over the lines without a marker\n", rejectedBytes / best / 1e9);
  std::printf("  whole scan:   %.2f GB/s over every line (marker lines parsed)\n", t.bytes / whole / 1e9);
  if (grep > 0)
    std::printf("  reference: grep -F -c with the markers on the same bytes: %.2f GB/s (whole scan %.2fx its time)\n",
                t.bytes / grep / 1e9, whole / grep);
}

// A usage reading that changes every time: each one is built, encoded and queued as an
// event. The outbox is emptied between rounds so it never reaches its cap.
void usageEvents() {
  testing::TempDir data;
  helper::helper h;
  h.cfg.Dir = data.path();
  h.env.out = [](std::string_view) {};
  constexpr int kEvents = 2000;
  const helper::Time at = helper::Time(std::chrono::seconds(1797600000));
  helper::usage(h, "codex", "warm", 300, 1797607449, 1.0, at);  // libcrypto is opened on first use
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    h.st.Outbox.clear();
    best = std::min(best, seconds([&] {
      for (int i = 0; i < kEvents; ++i)
        helper::usage(h, "codex", "01a28943-73b3-7181-aec8-0000bench0001", 300, 1797607449, 23.0 + (i & 1), at);
    }));
  }
  std::printf("usage events (the reading changes every time): %.2f us each, built, encoded and queued (%zu queued)\n",
              best / kEvents * 1e6, h.st.Outbox.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  run("claude transcript", transcript("claude/transcript.jsonl", mb << 20), {"\"tool_use\"", "\"tool_result\""},
      [](helper::helper& h, const std::string& l) { helper::claudeLine(h, l); });
  run("codex rollout", transcript("codex/rollout.jsonl", mb << 20),
      {"\"session_meta\"", "\"turn_context\"", "\"token_count\"", "\"call_id\""},
      [](helper::helper& h, const std::string& l) { helper::codexLine(h, "codex", "r", "/bench/rollout.jsonl", l); });
  usageEvents();
  return 0;
}
