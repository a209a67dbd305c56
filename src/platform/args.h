// The process's command line and its standard streams, as bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// The command-line arguments as UTF-8, the program name first (on Windows read from the
// wide command line, so arguments outside the ANSI code page survive).
std::vector<std::string> CommandLineArgs(int argc, char** argv);
// All of standard input, untranslated (binary mode on Windows). From a Windows console it is
// read as UTF-16 (up to a Ctrl+Z), whatever the console's code page, and given as UTF-8.
std::string ReadAllStdin();
// The next piece of standard input: from a Windows console what the reader typed so far (a
// line, read as UTF-16 whatever the console's code page, given as UTF-8; Ctrl+Z at the
// start of a read ends the input), else the bytes as they come. Empty at the end of input
// or when reading fails.
std::string ReadStdinSome();
// Writes the bytes to standard output untranslated (no "\r" is added) and flushes them. To a
// Windows console the UTF-8 text is written as UTF-16, whatever the console's code page.
void WriteStdout(std::string_view bytes);
// The same for standard error.
void WriteStderr(std::string_view bytes);

}  // namespace quorvane::platform
