// Opens, attribute reads and listings relative to a held folder handle (NtCreateFile with
// RootDirectory), so a name is looked up in the folder we hold, never by a full path that
// a junction swapped in meanwhile could send elsewhere.
#pragma once

#include <windows.h>
// after windows.h
#include <winternl.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/handle.h"

namespace quorvane::platform::win {

namespace relative_detail {

using CreateFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                  ULONG, ULONG, ULONG, PVOID, ULONG);
using ToDosFn = ULONG(NTAPI*)(NTSTATUS);

template <typename F>
F ntdll(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

inline DWORD dosError(NTSTATUS s) {
  static const ToDosFn toDos = ntdll<ToDosFn>("RtlNtStatusToDosError");
  return toDos != nullptr ? static_cast<DWORD>(toDos(s)) : ERROR_GEN_FAILURE;
}

struct Name {
  std::wstring text;
  UNICODE_STRING us{};
  OBJECT_ATTRIBUTES oa{};
  Name(HANDLE dir, std::wstring_view name) : text(name) {
    us.Buffer = text.data();
    us.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    oa.Length = sizeof(oa);
    oa.RootDirectory = dir;
    oa.ObjectName = &us;
    oa.Attributes = OBJ_CASE_INSENSITIVE;
  }
};

}  // namespace relative_detail

inline constexpr ULONG kOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
inline constexpr ULONG kDirectoryFile = 0x00000001;     // FILE_DIRECTORY_FILE
inline constexpr ULONG kNonDirectoryFile = 0x00000040;  // FILE_NON_DIRECTORY_FILE
inline constexpr ULONG kSynchronous = 0x00000020;       // FILE_SYNCHRONOUS_IO_NONALERT
inline constexpr ULONG kOpen = 1;                       // FILE_OPEN
inline constexpr ULONG kCreate = 2;                     // FILE_CREATE

// What a failed relative open found: the other kind (a folder where a file was asked for,
// or the reverse) or another error; code is the system's error code.
struct OpenError {
  DWORD code = ERROR_SUCCESS;
  bool wrongKind = false;
  explicit operator bool() const { return code != ERROR_SUCCESS; }
};

// Opens name (one element) in the folder dir. A link or reparse point is opened itself,
// never what it names. sd, when given, is a created file's security descriptor.
inline OpenError OpenRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG options,
                              Handle* out, ULONG disposition = kOpen, PSECURITY_DESCRIPTOR sd = nullptr) {
  static const auto create = relative_detail::ntdll<relative_detail::CreateFn>("NtCreateFile");
  if (create == nullptr) return {ERROR_PROC_NOT_FOUND, false};
  relative_detail::Name n(dir, name);
  n.oa.SecurityDescriptor = sd;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS s = create(&h, access | SYNCHRONIZE, &n.oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                      options | kOpenReparsePoint | kSynchronous, nullptr, 0);
  if (s < 0) {
    const NTSTATUS is_dir = static_cast<NTSTATUS>(0xC00000BAu), not_dir = static_cast<NTSTATUS>(0xC0000103u);
    return {relative_detail::dosError(s), s == is_dir || s == not_dir};
  }
  out->reset(h);
  return {};
}

// Renames the file open as h to name in the folder dir: a bare name relative to the held
// folder, so the rename cannot land anywhere else. Replaces a file of that name.
inline DWORD RenameRelative(HANDLE h, HANDLE dir, std::wstring_view name) {
  using SetFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
  static const auto set = relative_detail::ntdll<SetFn>("NtSetInformationFile");
  if (set == nullptr) return ERROR_PROC_NOT_FOUND;
  // FILE_RENAME_INFORMATION, set directly: Wine's SetFileInformationByHandle turns a bare
  // name into one below the current folder.
  struct Info {
    BOOLEAN replace;
    HANDLE root;
    ULONG length;
    WCHAR name[1];
  };
  std::vector<char> buf(sizeof(Info) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<Info*>(buf.data());
  info->replace = TRUE;
  info->root = dir;
  info->length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->name);
  IO_STATUS_BLOCK io{};
  constexpr ULONG kFileRenameInformation = 10;
  NTSTATUS s = set(h, &io, info, static_cast<ULONG>(buf.size()), kFileRenameInformation);
  return s < 0 ? relative_detail::dosError(s) : ERROR_SUCCESS;
}

// Where the handle really is, in lower case and without the "\\?\" prefix; empty if the
// system cannot tell.
inline std::wstring FinalPath(HANDLE h) {
  std::wstring buf(512, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) {
    // Wine answers only below MAX_PATH; its object name is the same place in full.
    using QueryFn = NTSTATUS(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    static const auto query = relative_detail::ntdll<QueryFn>("NtQueryObject");
    std::vector<char> raw(sizeof(UNICODE_STRING) + 65536 * sizeof(wchar_t));
    ULONG got = 0;
    constexpr int kObjectNameInformation = 1;
    if (query == nullptr || query(h, kObjectNameInformation, raw.data(), static_cast<ULONG>(raw.size()), &got) < 0)
      return {};
    auto* us = reinterpret_cast<UNICODE_STRING*>(raw.data());
    buf.assign(us->Buffer, us->Length / sizeof(wchar_t));
    if (!buf.starts_with(L"\\??\\")) return {};
    buf.erase(0, 4);
  } else {
    buf.resize(n);
    if (buf.starts_with(L"\\\\?\\")) buf.erase(0, 4);
  }
  while (buf.size() > 3 && buf.back() == L'\\') buf.pop_back();
  CharLowerBuffW(buf.data(), static_cast<DWORD>(buf.size()));
  return buf;
}

// Whether the final path child lies directly in the folder whose final path is folder.
inline bool DirectlyIn(const std::wstring& child, const std::wstring& folder) {
  if (child.empty() || folder.empty()) return false;
  std::wstring prefix = folder.ends_with(L'\\') ? folder : folder + L"\\";
  return child.size() > prefix.size() && child.starts_with(prefix) &&
         child.find(L'\\', prefix.size()) == std::wstring::npos;
}

struct DirEntry {
  std::wstring name;
  DWORD attrs = 0;
  int64_t size = 0;
  FILETIME mtime{};
};

// Every entry of the folder open as dir (with list access), "." and ".." left out; fn is
// called for each. The system's error code on failure.
inline DWORD ListHandle(HANDLE dir, const std::function<void(const DirEntry&)>& fn) {
  alignas(8) static thread_local char buf[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  while (true) {
    if (!GetFileInformationByHandleEx(dir, cls, buf, sizeof buf)) {
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES || err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
      return err;
    }
    cls = FileIdBothDirectoryInfo;
    size_t off = 0;
    while (true) {
      auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf + off);
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirEntry d;
        d.name = std::wstring(name);
        d.attrs = e->FileAttributes;
        d.size = e->EndOfFile.QuadPart;
        d.mtime.dwLowDateTime = static_cast<DWORD>(e->LastWriteTime.QuadPart & 0xffffffffu);
        d.mtime.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(e->LastWriteTime.QuadPart) >> 32);
        fn(d);
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
}

}  // namespace quorvane::platform::win
