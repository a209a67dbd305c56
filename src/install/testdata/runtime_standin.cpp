// A stand-in for node, uv and python in the runtime tests. It appends its name, arguments
// and the UV_ variables it sees to calls.log beside itself. As uv, "venv ... FOLDER" makes
// FOLDER's python (a copy of itself, in Scripts\python.exe when it is itself an .exe, else
// bin/python). QUORVANE_STANDIN_FAIL=<first argument> makes that call fail with "boom".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path self = fs::absolute(argv[0]);
  if (!fs::exists(self) && fs::exists(self.string() + ".exe")) self += ".exe";
  std::string name = self.stem().string();
  std::ofstream log(self.parent_path() / "calls.log", std::ios::app | std::ios::binary);
  log << name;
  for (int i = 1; i < argc; ++i) log << " " << argv[i];
  log << "\n";
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).starts_with("UV_")) log << "  " << *e << "\n";
  const char* fail = std::getenv("QUORVANE_STANDIN_FAIL");
  if (fail != nullptr && argc > 1 && std::string(argv[1]) == fail) {
    std::cout << "  boom  \n";
    return 3;
  }
  if (name == "uv" && argc > 2 && std::string(argv[1]) == "venv") {
    bool exe = self.extension() == ".exe";
    fs::path py = fs::path(argv[argc - 1]) / (exe ? "Scripts" : "bin") / (exe ? "python.exe" : "python");
    fs::create_directories(py.parent_path());
    fs::copy_file(self, py, fs::copy_options::overwrite_existing);
  }
  return 0;
}
