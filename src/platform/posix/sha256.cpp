// SHA-256 through libcrypto, opened on first use: most processes of the program (the hook,
// the status line) never hash, and loading the library would cost each of them more than
// the rest of its start.
#include "platform/sha256.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>
#include <memory>

namespace quorvane::platform {

namespace {

struct CryptoLib {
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

// The build links against libcrypto of this soname; without it no digest can be made, which
// nothing in the program could recover from.
const CryptoLib& crypto() {
  static const CryptoLib lib = [] {
    CryptoLib l;
    void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr || !bind(h, "EVP_MD_CTX_new", l.ctx_new) || !bind(h, "EVP_MD_CTX_free", l.ctx_free) ||
        !bind(h, "EVP_sha256", l.sha256) || !bind(h, "EVP_DigestInit_ex", l.init) ||
        !bind(h, "EVP_DigestUpdate", l.update) || !bind(h, "EVP_DigestFinal_ex", l.final)) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "libcrypto.so.3 could not be loaded: %s\n", why != nullptr ? why : "a symbol is missing");
      std::abort();
    }
    return l;
  }();
  return lib;
}

std::string hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  Sha256 s;
  s.Update(bytes);
  return s.HexDigest();
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = crypto().ctx_new();
  ~Impl() { crypto().ctx_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { crypto().init(impl_->ctx, crypto().sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) { crypto().update(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (crypto().final(impl_->ctx, digest, &len) != 1) return "";
  return hex(digest, len);
}

}  // namespace quorvane::platform
