// devstack: a local stand-in for the company backend and Langfuse's trace
// ingestion, for tests and the demo. See README.md beside this file.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "server.h"

namespace {

const char* kUsage =
    "usage: devstack --port N --data DIR --token TOKEN --langfuse-keys PUBLIC:SECRET\n"
    "                [--langfuse-keys PUBLIC:SECRET ...] [--port-file PATH]\n";

// Returns the exit code 2 so that main can return the call directly; failures after the options
// are read exit with 1.
int usage(const std::string& why) {
  std::cerr << "devstack: " << why << "\n" << kUsage;
  return 2;
}

bool writePortFile(const std::string& path, int port) {
  // Written beside the target and then renamed over it, so a process polling for path sees either
  // no new file or the whole number. The inner block closes the stream before the rename.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    if (!f.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  devstack::Options opts;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], val;
    // Accepts both --port=0 and --port 0. The split is at the first '=', so --token=a=b gives the
    // value a=b.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      val = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (i + 1 < argc) {
      val = argv[++i];
    } else {
      return usage(arg + " needs a value");
    }
    if (arg == "--port") {
      auto p = devstack::ParseCount(val);
      if (!p || *p > 65535) return usage("--port must be 0 to 65535");
      opts.port = int(*p);
      have_port = true;
    } else if (arg == "--data") {
      opts.data_dir = val;
    } else if (arg == "--token") {
      opts.token = val;
    } else if (arg == "--langfuse-keys") {
      // Splits at the first colon, so a secret may contain more of them. Repeating a public key
      // replaces its secret.
      auto colon = val.find(':');
      if (colon == std::string::npos || colon == 0)
        return usage("--langfuse-keys must be PUBLIC:SECRET");
      opts.langfuse_keys[val.substr(0, colon)] = val.substr(colon + 1);
    } else if (arg == "--port-file") {
      opts.port_file = val;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (!have_port || opts.data_dir.empty() || opts.token.empty() || opts.langfuse_keys.empty())
    return usage("--port, --data, --token and --langfuse-keys are required");

  std::error_code ec;
  std::filesystem::create_directories(opts.data_dir, ec);
  if (ec) {
    std::cerr << "devstack: " << opts.data_dir << ": " << ec.message() << "\n";
    return 1;
  }

  // Signals are taken by one waiting thread; every other thread blocks them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Must come before any thread starts: new threads inherit the mask, and sigwait needs the
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A write to a connection the client has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  devstack::Devstack ds(opts);
  if (std::string err = ds.Bind(); !err.empty()) {
    std::cerr << "devstack: " << err << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << ds.Port() << std::endl;
  // Needs Bind first, because with --port 0 the real port is known only after it.
  if (!opts.port_file.empty() && !writePortFile(opts.port_file, ds.Port())) {
    std::cerr << "devstack: " << opts.port_file << ": cannot write the port file\n";
    return 1;
  }

  std::atomic<bool> signalled = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    // Set before Stop, so that when Stop makes Serve return, main already sees it and sends no
    // second signal.
    signalled = true;
    ds.Stop();
  });
  ds.Serve();
  // Serve can also end on its own (a listen failure); wake the waiter then.
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
  // The waiter uses ds, sigs and signalled by reference, so it has to finish before main's locals
  // go away.
  waiter.join();
  return 0;
}
