#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

namespace quorvane::platform {

namespace {

struct AlgHandle {
  BCRYPT_ALG_HANDLE h = nullptr;
  ~AlgHandle() {
    if (h != nullptr) BCryptCloseAlgorithmProvider(h, 0);
  }
};
struct HashHandle {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~HashHandle() {
    if (h != nullptr) BCryptDestroyHash(h);
  }
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  AlgHandle alg;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return "";
  HashHandle hash;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg.h, &hash.h, nullptr, 0, nullptr, 0, 0))) return "";
  // BCryptHashData takes a ULONG length: feed large inputs in pieces.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ULONG n = rest.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(rest.size());
    auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.h, p, n, 0))) return "";
    rest.remove_prefix(n);
  }
  unsigned char digest[32];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.h, digest, sizeof digest, 0))) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace quorvane::platform

namespace quorvane::platform {

struct Sha256::Impl {
  AlgHandle alg;
  HashHandle hash;
  bool ok = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&impl_->alg.h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
              BCRYPT_SUCCESS(BCryptCreateHash(impl_->alg.h, &impl_->hash.h, nullptr, 0, nullptr, 0, 0));
}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  while (impl_->ok && !bytes.empty()) {
    ULONG n = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(bytes.size());
    impl_->ok = BCRYPT_SUCCESS(BCryptHashData(impl_->hash.h, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0));
    bytes.remove_prefix(n);
  }
}

std::string Sha256::HexDigest() {
  unsigned char digest[32];
  if (!impl_->ok || !BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash.h, digest, sizeof digest, 0))) return "";
  impl_->ok = false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace quorvane::platform
