// The process's command line and its standard streams, as bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// The command-line arguments as UTF-8, the program name first (on Windows read from the
// wide command line, so arguments outside the ANSI code page survive).
std::vector<std::string> CommandLineArgs(int argc, char** argv);
// All of standard input, untranslated (binary mode on Windows).
std::string ReadAllStdin();
// Writes the bytes to standard output untranslated and flushes them.
void WriteStdout(std::string_view bytes);

}  // namespace quorvane::platform
