#include "platform/authenticode.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>

#include "platform/sha256.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

namespace {

// Whether the PE file names a certificate table (where an embedded signature lies); read
// from its first 4 KiB.
Result<bool> hasCertificateTable(const std::string& path) {
  HANDLE f = CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(path + ": " + win::LastErrorText());
  unsigned char head[4096] = {};
  DWORD got = 0;
  BOOL ok = ReadFile(f, head, sizeof head, &got, nullptr);
  CloseHandle(f);
  if (!ok) return Fail(path + ": " + win::LastErrorText());
  auto u16 = [&](size_t at) -> uint32_t { return at + 2 <= got ? head[at] | head[at + 1] << 8 : 0; };
  auto u32 = [&](size_t at) -> uint32_t { return at + 4 <= got ? u16(at) | u16(at + 2) << 16 : 0; };
  if (got < 64 || head[0] != 'M' || head[1] != 'Z') return Fail(path + ": not a Windows program");
  size_t pe = u32(0x3C);
  if (pe + 24 > got || std::memcmp(head + pe, "PE\0\0", 4) != 0) return Fail(path + ": not a Windows program");
  size_t opt = pe + 24;
  size_t dirs = opt + (u16(opt) == 0x20B ? 112 : 96);
  size_t security = dirs + 4 * 8;  // IMAGE_DIRECTORY_ENTRY_SECURITY
  if (security + 8 > got) return Fail(path + ": not a Windows program");
  return u32(security) != 0 && u32(security + 4) != 0;
}

Result<Signer> signerOf(const std::string& path) {
  std::wstring wide = win::Widen(path);
  DWORD encoding = 0, content = 0, format = 0;
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &msg, nullptr))
    return Fail(path + ": the signature cannot be read: " + win::LastErrorText());
  Result<Signer> out = Fail(path + ": the signature names no signer");
  DWORD size = 0;
  if (CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) && size > 0) {
    std::string info(size, '\0');
    if (CryptMsgGetParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size)) {
      auto* ci = reinterpret_cast<CERT_INFO*>(info.data());
      if (PCCERT_CONTEXT cert =
              CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, ci, nullptr)) {
        Signer s;
        s.certSha256 = Sha256Hex(std::string_view(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded));
        wchar_t name[512] = {};
        CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
        s.subject = win::Narrow(name);
        if (s.subject.empty()) s.subject = "an unnamed certificate";
        CertFreeCertificateContext(cert);
        out = std::move(s);
      }
    }
  }
  CryptMsgClose(msg);
  CertCloseStore(store, 0);
  return out;
}

}  // namespace

Result<std::optional<Signer>> EmbeddedSigner(const std::string& path) {
  auto has = hasCertificateTable(path);
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<Signer>();
  auto s = signerOf(path);
  if (!s) return std::unexpected(s.error());
  return std::optional<Signer>(std::move(*s));
}

Result<Signer> VerifiedSigner(const std::string& path) {
  std::wstring wide = win::Widen(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // The service may have no way out to revocation servers: what the system has cached counts.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (rc != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rc));
    return Fail(path + ": " + win::ErrorText(static_cast<DWORD>(rc)) + " (" + code + ")");
  }
  return signerOf(path);
}

}  // namespace quorvane::platform
