// The program as the install end-to-end test runs it: the real one, with the release
// defaults and the runtime pins pointed at a local devstack when QUORVANE_E2E_SERVER is set
// (http://127.0.0.1:PORT; QUORVANE_E2E_NODE_SHA256 and QUORVANE_E2E_UV_SHA256 give the
// stand-in archives' digests). Only this test program reads these.
#include "cmd/cmd.h"
#include "cmd/options.h"
#include "install/runtime.h"
#include "platform/args.h"
#include "platform/system.h"
#include "platform/tree.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  std::string server = platform::Getenv("QUORVANE_E2E_SERVER");
  if (!server.empty()) {
    config::Config c;
    c.LangfuseURL = server;
    c.PublicKey = "pk-lf-devstack";
    c.SecretKey = "sk-lf-devstack";
    c.BackendURL = server;
    c.HelperToken = "devstack-token";
    c.UpdateURL = server + "/latest.json";
    cmd::SetReleaseDefaults(c);
    std::string ext = platform::WindowsNames() ? ".zip" : ".tar.gz";
    install::SetProcessPins({server + "/files/node" + ext, platform::Getenv("QUORVANE_E2E_NODE_SHA256")},
                            {server + "/files/uv" + ext, platform::Getenv("QUORVANE_E2E_UV_SHA256")});
  }
  return cmd::Dispatch(args);
}
