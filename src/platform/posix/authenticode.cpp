#include "platform/authenticode.h"

namespace quorvane::platform {

// Programs here are ELF files: there is no Authenticode signature to read.
Result<std::optional<Signer>> EmbeddedSigner(const std::string&) { return std::optional<Signer>(); }

Result<Signer> VerifiedSigner(const std::string& path) {
  return Fail(path + ": Authenticode signatures are checked only on Windows");
}

}  // namespace quorvane::platform
