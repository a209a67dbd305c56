// The install's folder step run again over a laid-out data folder whose runtime and spool
// hold 50,000 files (run: bench/layout_bench [files]). Each folder's owner and list are set
// on the folder alone, so the step costs the same whatever lies below; setting them with
// propagation walked and rewrote every file (and whatever users planted, hard links too).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/install.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "testing/testing.h"

using namespace quorvane;

namespace {

double secondsOf(const std::string& dir, const std::string& home) {
  auto t0 = std::chrono::steady_clock::now();
  if (auto st = install::layout(dir, home); !st) {
    std::fprintf(stderr, "layout: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 50000;
  testing::TempDir tmp, home;
  const std::string dir = tmp / "Quorvane";
  double empty = secondsOf(dir, home.path());
  double again_empty = secondsOf(dir, home.path());
  // Nine tenths in runtime (an unpacked runtime is a deep tree of many files), the rest in
  // the spool, as users leave it.
  for (int i = 0; i < files; ++i) {
    const bool spool = i % 10 == 0;
    std::string folder = dir + (spool ? "/spool/pending/u" : "/runtime/node/lib/m") + std::to_string(i / 1000);
    if (i % 1000 == 0 || (spool && i % 1000 < 10)) (void)platform::MakeDirs(folder);
    testing::WriteAll(folder + "/f" + std::to_string(i) + ".js", "x");
  }
  double full = secondsOf(dir, home.path());
  std::printf("folder step: first %.3f s, again (empty) %.3f s, again over %d files %.3f s (%.1fx the empty one)\n", empty,
              again_empty, files, full, again_empty > 0 ? full / again_empty : 0.0);
  return 0;
}
