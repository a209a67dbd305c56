#include <filesystem>

#include "base/path.h"
#include "plain_walk.h"

namespace quorvane::bench {

// Systems without fstatat: the standard library's walk, which does not follow links.
WalkCount PlainWalk(const std::string& root) {
  WalkCount n;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(FsPath(root), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      ++n.files;
      n.bytes += static_cast<int64_t>(it->file_size(ec));
    }
  }
  return n;
}

}  // namespace quorvane::bench
