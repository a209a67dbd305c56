#include "platform/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "base/keys.h"
#include "platform/sha256.h"

namespace quorvane::platform {

const Error kBadSignature{"signature does not match"};

namespace {

struct Alg {
  BCRYPT_ALG_HANDLE h = nullptr;
  ~Alg() {
    if (h != nullptr) BCryptCloseAlgorithmProvider(h, 0);
  }
};
struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h != nullptr) BCryptDestroyKey(h);
  }
};

std::string digestOf(std::string_view message) {
  std::string hex = Sha256Hex(message), out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

Status VerifyP256(std::string_view spki, std::string_view message, std::string_view sig) {
  auto point = keys::P256Point(spki);
  if (!point) return Fail(point.error());
  auto raw = keys::P256RawSignature(sig);
  if (!raw) return Fail(raw.error());
  Alg alg;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)))
    return Fail("signature: the check could not start");
  // BCRYPT_ECCKEY_BLOB followed by X and Y.
  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ECCKEY_BLOB head{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &head, sizeof head);
  std::memcpy(blob.data() + sizeof head, point->data() + 1, 64);
  Key key;
  if (!BCRYPT_SUCCESS(BCryptImportKeyPair(alg.h, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.h, blob.data(),
                                          ULONG(blob.size()), 0)))
    return Fail("public key: not readable");
  std::string digest = digestOf(message);
  if (digest.size() != 32) return Fail("signature: the check could not start");
  NTSTATUS st = BCryptVerifySignature(key.h, nullptr, reinterpret_cast<PUCHAR>(digest.data()), ULONG(digest.size()),
                                      reinterpret_cast<PUCHAR>(raw->data()), ULONG(raw->size()), 0);
  if (BCRYPT_SUCCESS(st)) return Ok();
  return Fail(kBadSignature);
}

}  // namespace quorvane::platform
