#include "platform/places.h"

#include "platform/system.h"

namespace quorvane::platform {

ToolSettingsPaths ManagedSettingsPaths() {
  // Claude Code's folder is fixed; Codex and Cursor follow ProgramData. Without it (never
  // on a normal system) the paths would be relative to whatever folder the caller runs in.
  std::string data = Getenv("ProgramData");
  if (data.empty()) data = "C:\\ProgramData";
  while (data.size() > 3 && (data.back() == '\\' || data.back() == '/')) data.pop_back();
  return {"C:\\Program Files\\ClaudeCode\\managed-settings.d\\quorvane.json",
          data + "\\OpenAI\\Codex\\requirements.toml", data + "\\Cursor\\hooks.json"};
}

std::string ProgramFileName() { return "quorvane.exe"; }

std::string ReleasePlatform() { return "windows/amd64"; }

}  // namespace quorvane::platform
