/*
 * Checks an ECDSA P-256 signature over the SHA-256 of a message, using libcrypto functions looked
 * up at run time. The key and signature must first pass the checks on their encoding, so malformed
 * input is rejected before the library is even opened. A signature that does not verify yields
 * kBadSignature, while bad encodings and setup problems carry their own messages.
 */
#include "platform/signature.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/keys.h"

namespace quorvane::platform {

const Error kBadSignature{"signature does not match"};

namespace {

// libcrypto is opened on first use (as for SHA-256): only the update check verifies.
struct VerifyLib {
  bool ok = false;
  EVP_PKEY* (*d2i_pubkey)(EVP_PKEY**, const unsigned char**, long) = nullptr;
  void (*pkey_free)(EVP_PKEY*) = nullptr;
  EVP_MD_CTX* (*ctx_new)() = nullptr;
  void (*ctx_free)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  int (*verify_init)(EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*, EVP_PKEY*) = nullptr;
  int (*verify)(EVP_MD_CTX*, const unsigned char*, size_t, const unsigned char*, size_t) = nullptr;
};

template <typename F>
bool bind(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(handle, name));
  return fn != nullptr;
}

const VerifyLib& lib() {
  static const VerifyLib l = [] {
    VerifyLib v;
    void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    // The handle is tested first because dlsym with a null handle could search the libraries
    // already loaded.
    v.ok = h != nullptr && bind(h, "d2i_PUBKEY", v.d2i_pubkey) && bind(h, "EVP_PKEY_free", v.pkey_free) &&
           bind(h, "EVP_MD_CTX_new", v.ctx_new) && bind(h, "EVP_MD_CTX_free", v.ctx_free) &&
           bind(h, "EVP_sha256", v.sha256) && bind(h, "EVP_DigestVerifyInit", v.verify_init) &&
           bind(h, "EVP_DigestVerify", v.verify);
    return v;
  }();
  return l;
}

}  // namespace

Status VerifyP256(std::string_view spki, std::string_view message, std::string_view sig) {
  // Only a P-256 key in its one DER form reaches the library, so no other curve or
  // algorithm is ever accepted.
  if (auto point = keys::P256Point(spki); !point) return Fail(point.error());
  // The converted value is dropped: the call serves as a check, and the library is given sig as it
  // came.
  if (auto raw = keys::P256RawSignature(sig); !raw) return Fail(raw.error());
  const VerifyLib& c = lib();
  if (!c.ok) return Fail("signature: libcrypto.so.3 could not be loaded");
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets this local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(c.d2i_pubkey(nullptr, &p, long(spki.size())), c.pkey_free);
  if (!key) return Fail("public key: not readable");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(c.ctx_new(), c.ctx_free);
  if (!ctx || c.verify_init(ctx.get(), nullptr, c.sha256(), nullptr, key.get()) != 1)
    return Fail("signature: the check could not start");
  // The library returns 1 only for a match. Zero for a mismatch and negative values for other
  // errors both end as kBadSignature.
  int r = c.verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (r == 1) return Ok();
  return Fail(kBadSignature);
}

}  // namespace quorvane::platform
