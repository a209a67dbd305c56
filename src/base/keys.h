// The forms in which the update-signing key and signatures travel: base64 text, a DER
// SubjectPublicKeyInfo of a P-256 key, a DER ECDSA signature. No cryptography here: only
// the checks and conversions the system's verifiers need.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::keys {

// Standard base64 (with or without padding); white space anywhere is skipped.
Result<std::string> DecodeBase64(std::string_view text);

// The 65-byte uncompressed point (0x04 || X || Y) of a DER SubjectPublicKeyInfo that holds
// an EC public key on P-256; an error for any other key.
Result<std::string> P256Point(std::string_view spki_der);
// The SubjectPublicKeyInfo DER of a 65-byte uncompressed P-256 point.
std::string P256Spki(std::string_view point);

// A DER ECDSA-Sig-Value (SEQUENCE of two INTEGERs) as the 64 bytes r || s of P-256; an
// error when it is not exactly that DER (trailing bytes, a number above 32 bytes...).
Result<std::string> P256RawSignature(std::string_view der);

}  // namespace quorvane::keys
