// Authenticode signatures of program files (Windows; other systems' programs carry none).
// The self-update's rule: a running program that is signed takes a new program only when
// that one's signature verifies as Windows checks it and names the same certificate.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace quorvane::platform {

struct Signer {
  std::string certSha256;  // lowercase hex SHA-256 of the signing certificate's DER bytes
  std::string subject;     // its simple display name, for messages
};

// The signer named by a file's embedded signature, without judging trust (the running
// program: Windows started it). None when the file carries no signature; an error when it
// carries one that cannot be read.
Result<std::optional<Signer>> EmbeddedSigner(const std::string& path);
// The signer of a file whose signature verifies (WinVerifyTrust: the file unchanged, a chain
// to a trusted root, valid then or timestamped); an error otherwise, and always elsewhere.
Result<Signer> VerifiedSigner(const std::string& path);

// Replaceable for tests: Wine does not verify a signature as Windows does.
struct SignerChecks {
  std::function<Result<std::optional<Signer>>(const std::string&)> embedded = EmbeddedSigner;
  std::function<Result<Signer>(const std::string&)> verified = VerifiedSigner;
};

// No error when `candidate` may replace `running`: `running` is unsigned, or `candidate` is
// verified and signed by the same certificate.
inline Status SameSigner(const std::string& running, const std::string& candidate, const SignerChecks& checks = {}) {
  auto own = checks.embedded(running);
  if (!own) return Fail("the running program's signature cannot be read (" + own.error().message() + "): not used");
  if (!*own) return Ok();
  auto theirs = checks.verified(candidate);
  if (!theirs)
    return Fail("the downloaded program's signature does not verify (" + theirs.error().message() +
                "), and this program is signed by " + (*own)->subject + ": not used");
  if (theirs->certSha256 != (*own)->certSha256)
    return Fail("the downloaded program is signed by " + theirs->subject + " (certificate " +
                theirs->certSha256.substr(0, 16) + "...), not by this program's " + (*own)->subject +
                " (certificate " + (*own)->certSha256.substr(0, 16) + "...): not used");
  return Ok();
}

}  // namespace quorvane::platform
