/*
 * Computes SHA-256 digests through libcrypto, whose functions are looked up at run time. A hash
 * object gets a context when it is created, takes any number of updates and yields its hex digest
 * once. Failures are not reported as they occur: they are remembered, and the digest then comes
 * out as an empty string.
 */
#include "platform/sha256.h"

#include <dlfcn.h>
#include <openssl/evp.h>

namespace quorvane::platform {
namespace {

// libcrypto is opened on first use, as libcurl is: the hook, which hashes nothing, then
// starts without loading and relocating it.
struct CryptoLib {
  bool ok = false;
  EVP_MD_CTX* (*ctx_new)() = nullptr;
  void (*ctx_free)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
};

template <typename F>
bool bind(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(handle, name));
  return fn != nullptr;
}

// The handle is not closed, so the function pointers stay valid for the life of the process. One
// missing symbol leaves ok false, and no pointer is then used.
CryptoLib loadCrypto() {
  CryptoLib l;
  void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return l;
  l.ok = bind(h, "EVP_MD_CTX_new", l.ctx_new) && bind(h, "EVP_MD_CTX_free", l.ctx_free) &&
         bind(h, "EVP_sha256", l.sha256) && bind(h, "EVP_DigestInit_ex", l.init) &&
         bind(h, "EVP_DigestUpdate", l.update) && bind(h, "EVP_DigestFinal_ex", l.final);
  return l;
}

const CryptoLib& lib() {
  // Loaded once per process; a failed load is kept too and not tried again.
  static const CryptoLib l = loadCrypto();
  return l;
}

std::string hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // Example: the byte 0xa5 gives index 10 for the high half and 5 for the low half, so "a5".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

// ctx is null when the library could not be loaded: every digest is then "".
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  Impl() {
    const auto& l = lib();
    if (!l.ok) return;
    ctx = l.ctx_new();
    // A context that fails to start is still kept in ctx, so that the destructor frees it.
    if (ctx != nullptr && l.init(ctx, l.sha256(), nullptr) != 1) failed = true;
  }
  ~Impl() {
    if (ctx != nullptr) lib().ctx_free(ctx);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  if (impl_->ctx == nullptr || impl_->failed) return;
  if (lib().update(impl_->ctx, bytes.data(), bytes.size()) != 1) impl_->failed = true;
}

std::string Sha256::HexDigest() {
  if (impl_->ctx == nullptr || impl_->failed) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (lib().final(impl_->ctx, digest, &len) != 1) return "";
  // A finished context cannot take more data, so a second call returns "" and later updates are
  // ignored.
  impl_->failed = true;  // spent
  return hex(digest, len);
}

}  // namespace quorvane::platform
