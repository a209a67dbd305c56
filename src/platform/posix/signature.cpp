#include "platform/signature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/keys.h"

namespace quorvane::platform {

const Error kBadSignature{"signature does not match"};

// libcrypto is linked already (SHA-256), so no library is loaded for this.
Status VerifyP256(std::string_view spki, std::string_view message, std::string_view sig) {
  // Only a P-256 key in its one DER form reaches the library, so no other curve or
  // algorithm is ever accepted.
  if (auto point = keys::P256Point(spki); !point) return Fail(point.error());
  if (auto raw = keys::P256RawSignature(sig); !raw) return Fail(raw.error());
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, long(spki.size())), &EVP_PKEY_free);
  if (!key) return Fail("public key: not readable");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return Fail("signature: the check could not start");
  int r = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (r == 1) return Ok();
  return Fail(kBadSignature);
}

}  // namespace quorvane::platform
