#include "platform/args.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/windows/wide.h"

namespace quorvane::platform {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win::Narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

std::string ReadAllStdin() {
  // The raw handle: no text-mode translation of CR LF or Ctrl+Z.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string out;
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void WriteStdout(std::string_view bytes) {
  // Anything already in the C runtime's buffer goes first, to keep the order.
  std::fflush(stdout);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!WriteFile(out, bytes.data(), chunk, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
  // No FlushFileBuffers: on a pipe it waits for the reader. WriteFile is unbuffered.
}

}  // namespace quorvane::platform
