#include "platform/places.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/windows/wide.h"

namespace quorvane::platform {

ToolSettingsPaths ManagedSettingsPaths() {
  // Claude Code's folder is fixed; Codex and Cursor follow the ProgramData known folder,
  // never the variable, which a user can set for the elevated set-up too.
  std::string data = "C:\\ProgramData";
  wchar_t* known = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) == S_OK) data = win::Narrow(known);
  CoTaskMemFree(known);
  while (data.size() > 3 && (data.back() == '\\' || data.back() == '/')) data.pop_back();
  return {"C:\\Program Files\\ClaudeCode\\managed-settings.d\\quorvane.json",
          data + "\\OpenAI\\Codex\\requirements.toml", data + "\\Cursor\\hooks.json"};
}

std::string ProgramFileName() { return "quorvane.exe"; }

std::string ReleasePlatform() { return "windows/amd64"; }

}  // namespace quorvane::platform
