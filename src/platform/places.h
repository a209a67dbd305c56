// Machine-wide places that differ between the systems.
#pragma once

#include <string>

namespace quorvane::platform {

// The AI tools' machine-wide managed settings files on this system.
struct ToolSettingsPaths {
  std::string claude;  // the program's Claude Code managed-settings drop-in
  std::string codex;   // Codex's requirements.toml
  std::string cursor;  // Cursor's hooks.json
};
ToolSettingsPaths ManagedSettingsPaths();

// The installed program's file name: "quorvane.exe" on Windows, "quorvane" elsewhere.
std::string ProgramFileName();

// The key of this build's program in the release manifest: "windows/amd64", "linux/amd64".
std::string ReleasePlatform();

}  // namespace quorvane::platform
