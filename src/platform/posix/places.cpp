#include "platform/places.h"

namespace quorvane::platform {

ToolSettingsPaths ManagedSettingsPaths() {
  return {"/etc/claude-code/managed-settings.d/quorvane.json", "/etc/codex/requirements.toml",
          "/etc/cursor/hooks.json"};
}

std::string ProgramFileName() { return "quorvane"; }

std::string ReleasePlatform() { return "linux/amd64"; }

}  // namespace quorvane::platform
