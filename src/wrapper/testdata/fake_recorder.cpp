// A stand-in recorder for tests, built for both systems. Its one argument is a folder (where
// a real recorder gets its script). Each run appends "start" and "end" lines to <folder>/log,
// and keeps its standard input and environment as <folder>/stdin-<k> and <folder>/env-<k>
// (k counts the runs), and its working folder as <folder>/cwd-<k>. <folder>/mode, when present, holds words that shape the run:
//   wait-for <file>   wait (up to 60 s) until <folder>/<file> exists
//   sleep <ms>        sleep
//   print <n>         print n bytes ("0123456789" repeated) to standard output
//   stderr <text>     print the text to standard error
//   exit <code>       end with this status (default 0)
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/args.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

fs::path pathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

int nextRun(const fs::path& dir) {
  int k = 0;
  while (fs::exists(dir / ("stdin-" + std::to_string(k)))) ++k;
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments and environment as UTF-8 (the C runtime's are in the ANSI code page on
  // Windows), standard input untranslated.
  std::vector<std::string> args = quorvane::platform::CommandLineArgs(argc, argv);
  if (args.size() < 2) return 64;
  fs::path dir = pathOf(args[1]);
  std::string input = quorvane::platform::ReadAllStdin();
  append(dir / "log", "start\n");
  int k = nextRun(dir);
  {
    std::ofstream env(dir / ("env-" + std::to_string(k)), std::ios::binary);
    for (const auto& e : quorvane::platform::Environ()) env << e << '\n';
  }
  std::ofstream(dir / ("cwd-" + std::to_string(k)), std::ios::binary) << reinterpret_cast<const char*>(fs::current_path().u8string().c_str());
  std::ofstream(dir / ("stdin-" + std::to_string(k)), std::ios::binary) << input;

  int code = 0;
  std::ifstream mode(dir / "mode");
  std::string word;
  while (mode >> word) {
    if (word == "wait-for") {
      std::string name;
      mode >> name;
      for (int i = 0; i < 6000 && !fs::exists(dir / name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (word == "sleep") {
      int ms = 0;
      mode >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (word == "print") {
      int n = 0;
      mode >> n;
      std::string out;
      for (int i = 0; i < n; ++i) out += static_cast<char>('0' + i % 10);
      quorvane::platform::WriteStdout(out);
    } else if (word == "stderr") {
      std::string text;
      mode >> text;
      quorvane::platform::WriteStderr(text);
    } else if (word == "exit") {
      mode >> code;
    }
  }
  append(dir / "log", "end\n");
  return code;
}
