/*
 * Searches a colon-separated list of folders for a program and returns the full path of the first
 * regular, executable file with that name, or an empty string when nothing fits or the name holds
 * a slash.
 */
#include "platform/search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/usertoken.h"

namespace quorvane::platform {

std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  return path == nullptr ? "" : FindProgram(name, path, "");
}

std::string FindProgram(std::string_view name, std::string_view searchPath, std::string_view avoid) {
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  std::string_view rest(searchPath);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries are skipped, so no entry is resolved against the current folder.
    if (!dir.empty() && dir.front() == '/' && (avoid.empty() || !InsideFolder(dir, avoid))) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace quorvane::platform
