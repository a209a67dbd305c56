// Finding a program on the search path.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::platform {

// The full path of the program called name on the search path (PATH), or empty when there
// is none. Only absolute entries are searched, never the current folder: Windows would
// otherwise run a program planted in the folder a tool works in. On Windows only the
// endings .com and .exe are tried (in PATHEXT's order): a .bat or .cmd runs through
// cmd.exe, which reads the arguments as commands.
std::string FindProgram(std::string_view name);
// The same on the search path given (a PATH value), leaving out every folder of it that is
// `avoid` or lies inside it (by text; "" avoids nothing): a program is never taken from the
// folder it is to work in.
std::string FindProgram(std::string_view name, std::string_view searchPath, std::string_view avoid);

}  // namespace quorvane::platform
