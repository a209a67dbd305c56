// A stand-in for node, uv and python in the runtime tests. It appends its name, arguments
// and the UV_ variables it sees to calls.log beside itself. As uv, "venv ... FOLDER" makes
// FOLDER's python (a copy of itself, in Scripts\python.exe when it is itself an .exe, else
// bin/python). QUORVANE_STANDIN_FAIL=<first argument> makes that call fail with "boom".
// Arguments and variables are read as UTF-8 (on Windows from the wide forms), so paths under
// a temp folder with accents arrive whole.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/args.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using quorvane::FsPath;
  std::vector<std::string> args = quorvane::platform::CommandLineArgs(argc, argv);
  fs::path self = fs::absolute(FsPath(args[0]));
  if (!fs::exists(self) && fs::exists(FsPath(quorvane::Utf8(self) + ".exe"))) self = FsPath(quorvane::Utf8(self) + ".exe");
  std::string name = quorvane::Utf8(self.stem());
  std::ofstream log(self.parent_path() / "calls.log", std::ios::app | std::ios::binary);
  log << name;
  for (size_t i = 1; i < args.size(); ++i) log << " " << args[i];
  log << "\n";
  for (const char* v : {"UV_CACHE_DIR", "UV_PYTHON_INSTALL_DIR", "UV_PYTHON_PREFERENCE"})
    if (std::string value = quorvane::platform::Getenv(v); !value.empty()) log << "  " << v << "=" << value << "\n";
  std::string fail = quorvane::platform::Getenv("QUORVANE_STANDIN_FAIL");
  if (!fail.empty() && args.size() > 1 && args[1] == fail) {
    std::cout << "  boom  \n";
    return 3;
  }
  if (name == "uv" && args.size() > 2 && args[1] == "venv") {
    bool exe = self.extension() == ".exe";
    fs::path py = FsPath(args.back()) / (exe ? "Scripts" : "bin") / (exe ? "python.exe" : "python");
    fs::create_directories(py.parent_path());
    fs::copy_file(self, py, fs::copy_options::overwrite_existing);
  }
  return 0;
}
