/*
 * Counts the regular files below a folder and sums their sizes by recursion, each level opening
 * its children from its own descriptor instead of a full path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "plain_walk.h"

namespace quorvane::bench {
namespace {

void walk(int dirfd, WalkCount& n) {
  DIR* d = fdopendir(dirfd);  // takes the descriptor; closedir closes it
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // One descriptor stays open per level of depth; a folder that cannot be opened is left out
      // of the count.
      int child = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walk(child, n);
    } else if (S_ISREG(st.st_mode)) {
      ++n.files;
      n.bytes += st.st_size;
    }
  }
  closedir(d);
}

}  // namespace

WalkCount PlainWalk(const std::string& root) {
  WalkCount n;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) walk(fd, n);
  return n;
}

}  // namespace quorvane::bench
