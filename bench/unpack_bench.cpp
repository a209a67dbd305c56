// Unpacking a 50 MB zip and a 50 MB tar.gz with our readers against unzip and tar xzf on
// the same archives (best of N runs each). Prints each time and the throughput ratio
// (ours / theirs; 1.0 is as fast). Usage: unpack_bench [runs]
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "base/path.h"
#include "install/runtime_unpack.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tree.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// Files that compress about as well as a runtime's (text with some noise): about 1.9 to 1.
void makeTree(const std::string& root, size_t total) {
  // The seed is fixed and the standard fixes this generator's output, so the sizes and texts come
  // out the same on each run and results can be compared.
  std::mt19937 rng(7);
  const char* words[] = {"function", "return", "const", "module", "exports", "require", "undefined", "this",
                         "prototype", "object", "string", "length", "value", "error", "async", "await"};
  size_t written = 0;
  // 40 and 7 share no factor, so the files spread over 280 different folders; file 280 is back in
  // pkg0/lib0, where its number keeps it from replacing file 0.
  for (int i = 0; written < total; ++i) {
    std::string dir = root + "/pkg" + std::to_string(i % 40) + "/lib" + std::to_string(i % 7);
    (void)platform::MakeDirs(dir);
    size_t size = 20000 + rng() % 400000;
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
      if (rng() % 4 == 0) {
        // A quarter of the words are 24 random printable characters, which deflate can hardly
        // shrink; without them the text would compress far better than a real runtime.
        for (int k = 0; k < 24; ++k) s += char(33 + rng() % 90);
      } else {
        s += words[rng() % 16];
      }
      s += (rng() % 9 == 0) ? '\n' : ' ';
    }
    (void)platform::WriteFile(dir + "/file" + std::to_string(i) + ".js", s);
    // Counted after a whole file, so the tree can end up to one file (about 420 KB) over the
    // total.
    written += s.size();
  }
}

bool run(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "") {
  auto r = platform::Run({.program = program, .args = args, .dir = dir});
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->output.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// The output folder is removed before the clock starts, so removal is never timed and each run
// unpacks into a place that does not exist yet. A failing run gives -1 instead of a time.
template <typename F>
double best(int runs, const std::string& out, F f) {
  double best_s = 1e9;
  for (int i = 0; i < runs; ++i) {
    (void)platform::RemoveTree(out);
    auto t0 = Clock::now();
    if (!f()) return -1;
    best_s = std::min(best_s, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  (void)platform::RemoveTree(out);
  return best_s;
}

double size(const std::string& path) { return double(platform::ReadFile(path).value_or("").size()); }

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string work = platform::TempDir() + "/quorvane-unpack-bench";
  (void)platform::RemoveTree(work);
  (void)platform::MakeDirs(work + "/src");
  makeTree(work + "/src", 95u << 20);
  std::string zip = work + "/bench.zip", tgz = work + "/bench.tar.gz";
  // Both tools name the files relative to the source folder (python by its working folder, tar by
  // -C), so the archives hold no absolute names, which the readers would refuse.
  if (!run("/usr/bin/python3", {"-c",
                                "import os,sys,zipfile\n"
                                "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                                " for d,_,fs in sorted(os.walk('.')):\n"
                                "  for f in sorted(fs): z.write(os.path.join(d,f))\n",
                                zip},
           work + "/src") ||
      !run("/usr/bin/tar", {"czf", tgz, "-C", work + "/src", "."}))
    return 1;
  std::printf("zip %.1f MB, tar.gz %.1f MB, unpacked about 95 MB; best of %d runs\n", size(zip) / 1e6, size(tgz) / 1e6,
              runs);
  std::string out = work + "/out";
  auto limits = install::UnpackLimits();
  double ours_zip = best(runs, out, [&] { return install::Unpack(zip, install::ArchiveKind::kZip, out, limits).has_value(); });
  double unzip = best(runs, out, [&] { return run("/usr/bin/unzip", {"-q", zip, "-d", out}); });
  double ours_tgz = best(runs, out, [&] { return install::Unpack(tgz, install::ArchiveKind::kTarGz, out, limits).has_value(); });
  double tar = best(runs, out, [&] {
    (void)platform::MakeDirs(out);
    // tar does not create the folder given to -C, so it is made first, inside the timed part.
    return run("/usr/bin/tar", {"xzf", tgz, "-C", out});
  });
  if (ours_zip < 0 || unzip < 0 || ours_tgz < 0 || tar < 0) return 1;
  // Time of theirs over time of ours: 0.60 s for unzip and 0.50 s for ours gives 1.20, so above 1
  // ours is the faster.
  std::printf("zip:    ours %.3f s, unzip   %.3f s, throughput ratio %.2f\n", ours_zip, unzip, unzip / ours_zip);
  std::printf("tar.gz: ours %.3f s, tar xzf %.3f s, throughput ratio %.2f\n", ours_tgz, tar, tar / ours_tgz);
  (void)platform::RemoveTree(work);
  return 0;
}
