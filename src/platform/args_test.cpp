// The standard streams as the AI tools and a developer's console see them.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/args.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace quorvane::platform {
namespace {

const std::string kName = "C:\\Users\\Jos\xc3\xa9 N\xc3\xba\xc3\xb1""ez\\x";

testing::Registrar writeStreams("write-streams", [](const std::vector<std::string>&) {
  WriteStdout("out " + kName + "\n");
  WriteStderr("err " + kName + "\n");
  WriteStdout("out\n");
  return 0;
});

// Bytes pass unchanged to a pipe: no "\r" before a line feed on either stream.
TEST(Streams, BytesReachAPipeUnchanged) {
  RunRequest req;
  req.program = testing::SelfPath();
  req.args = testing::ChildArgs("write-streams");
  req.timeout = std::chrono::seconds(60);
  auto r = platform::Run(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->output, "out " + kName + "\nerr " + kName + "\nout\n");
}

#ifdef _WIN32
// Run on a console (testdata/console-under-pty, where Wine gives the program one) whose code
// page is 437: the text must arrive as written.
testing::Registrar consoleWrite("console-write", [](const std::vector<std::string>&) {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return 3;
  SetConsoleOutputCP(437);
  WriteStdout("out " + kName + "\n");
  WriteStderr("err " + kName + "\n");
  return 0;
});

// Run on a console (testdata/console-under-pty read): one typed line, read as the
// name prompt reads it, shown back as hexadecimal bytes.
testing::Registrar consoleRead("console-read", [](const std::vector<std::string>&) {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return 3;
  SetConsoleCP(437);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    std::string got = ReadStdinSome();
    if (got.empty()) break;
    line += got;
  }
  std::string hex;
  for (unsigned char c : line) {
    const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  WriteStdout("read " + hex + "\n");
  return 0;
});
#endif

}  // namespace
}  // namespace quorvane::platform
