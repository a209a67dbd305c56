#include "platform/apps_entry.h"

#include <windows.h>

#include <cstring>
#include <string_view>

#include "platform/windows/wide.h"

namespace quorvane::platform {

namespace {

const wchar_t kUninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

Status fail(const std::string& what, LONG rc) { return Fail(what + ": " + win::ErrorText(static_cast<DWORD>(rc))); }

LONG setText(HKEY k, const wchar_t* name, const std::string& value) {
  std::wstring w = win::Widen(value);
  return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

LONG setNumber(HKEY k, const wchar_t* name, DWORD value) {
  return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// A text value of at most 32 KiB; empty when absent or of another type.
std::string text(HKEY k, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
      size > 32768)
    return "";
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &size) != ERROR_SUCCESS)
    return "";
  w.resize(size / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return win::Narrow(w);
}

}  // namespace

bool AppsEntriesKept() { return true; }

Status WriteAppsEntry(const std::string& key, const AppsEntry& e) {
  std::wstring path = kUninstall + win::Widen(key);
  Key k;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                            nullptr, &k.h, nullptr);
  if (rc != ERROR_SUCCESS) return fail("the entry in the installed programs (HKLM\\" + win::Narrow(path) + ")", rc);
  struct {
    const wchar_t* name;
    const std::string& value;
  } texts[] = {{L"DisplayName", e.displayName},         {L"DisplayVersion", e.displayVersion},
               {L"Publisher", e.publisher},             {L"InstallLocation", e.installLocation},
               {L"UninstallString", e.uninstallString}, {L"DisplayIcon", e.displayIcon}};
  // An entry the MSI took over removes through the package (which runs our uninstall and
  // goes too): its uninstall command stays.
  std::string kept = text(k.h, L"UninstallString");
  bool byPackage = kept.size() > 14 && _strnicmp(kept.c_str(), "MsiExec.exe /X", 14) == 0;
  for (const auto& t : texts) {
    if (t.value.empty() || (byPackage && std::wstring_view(t.name) == L"UninstallString")) continue;
    if (rc = setText(k.h, t.name, t.value); rc != ERROR_SUCCESS)
      return fail("the entry in the installed programs: " + win::Narrow(t.name), rc);
  }
  for (auto [name, value] : {std::pair{L"NoModify", DWORD(1)}, std::pair{L"NoRepair", DWORD(1)},
                             std::pair{L"EstimatedSize", DWORD(e.estimatedSizeKB)}}) {
    if (rc = setNumber(k.h, name, value); rc != ERROR_SUCCESS)
      return fail("the entry in the installed programs: " + win::Narrow(name), rc);
  }
  return Ok();
}

Result<std::optional<AppsEntry>> ReadAppsEntry(const std::string& key) {
  std::wstring path = kUninstall + win::Widen(key);
  Key k;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k.h);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<AppsEntry>();
  if (rc != ERROR_SUCCESS) return Fail("HKLM\\" + win::Narrow(path) + ": " + win::ErrorText(static_cast<DWORD>(rc)));
  AppsEntry e;
  e.displayName = text(k.h, L"DisplayName");
  e.displayVersion = text(k.h, L"DisplayVersion");
  e.publisher = text(k.h, L"Publisher");
  e.installLocation = text(k.h, L"InstallLocation");
  e.uninstallString = text(k.h, L"UninstallString");
  e.displayIcon = text(k.h, L"DisplayIcon");
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(k.h, L"EstimatedSize", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD)
    e.estimatedSizeKB = value;
  return std::optional<AppsEntry>(std::move(e));
}

Status RemoveAppsEntry(const std::string& key) {
  std::wstring path = kUninstall + win::Widen(key);
  LONG rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return Ok();
  return fail("removing HKLM\\" + win::Narrow(path), rc);
}

}  // namespace quorvane::platform
