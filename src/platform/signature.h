// ECDSA P-256 over SHA-256: the check of a signed release manifest. OpenSSL's libcrypto on
// Linux, BCrypt on Windows.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quorvane::platform {

// The signature refused: the text of the error the check gives for a wrong signature.
extern const Error kBadSignature;

// Whether sig (DER, as `openssl dgst -sha256 -sign` writes it) signs message under the
// P-256 public key spki (DER SubjectPublicKeyInfo). kBadSignature when it does not; another
// error when the key or the signature cannot be read or the system cannot check.
Status VerifyP256(std::string_view spki, std::string_view message, std::string_view sig);

}  // namespace quorvane::platform
