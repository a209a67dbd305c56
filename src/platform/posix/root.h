// QUORVANE_ROOT (POSIX builds only): a folder that stands for "/" for the machine-wide
// places of an install: the data folder (<root>/var/lib/quorvane), the tools' managed
// settings (<root>/etc/...), the systemd unit folder (<root>/etc/systemd/system) and
// systemctl (<root>/usr/bin/systemctl, a stand-in the caller provides; without one there is
// no systemd). A development install or a test then never touches the real /etc, /var/lib
// or systemd. The Windows build has no such setting: its places are the system's.
#pragma once

#include <cstdlib>
#include <string>

namespace quorvane::platform::posix {

// The root without a trailing slash; empty when QUORVANE_ROOT is unset or empty.
inline std::string SystemRoot() {
  const char* r = std::getenv("QUORVANE_ROOT");
  std::string root = r != nullptr ? r : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == "/" ? "" : root;
}

}  // namespace quorvane::platform::posix
