/*
 * Builds the paths of three tools' managed settings below posix::SystemRoot(), so they share one
 * root, and names the program's file.
 */
#include "platform/places.h"

#include "platform/posix/root.h"

namespace quorvane::platform {

ToolSettingsPaths ManagedSettingsPaths() {
  std::string root = posix::SystemRoot();
  return {root + "/etc/claude-code/managed-settings.d/quorvane.json", root + "/etc/codex/requirements.toml",
          root + "/etc/cursor/hooks.json"};
}

std::string ProgramFileName() { return "quorvane"; }

}  // namespace quorvane::platform
