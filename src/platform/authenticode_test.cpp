#include "platform/authenticode.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/system.h"
#include "testing/testing.h"

namespace quorvane::platform {
namespace {

// "--child=embedded-signer FILE": prints the file's signer ("<sha256> <subject>"), "unsigned"
// or "error: ...". The release test reads a file it signed so, under Wine.
testing::Registrar embeddedSigner("embedded-signer", [](const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  auto s = EmbeddedSigner(args[0]);
  if (!s)
    std::printf("error: %s\n", s.error().message().c_str());
  else if (!*s)
    std::printf("unsigned\n");
  else
    std::printf("%s %s\n", (*s)->certSha256.c_str(), (*s)->subject.c_str());
  return 0;
});

// "--child=verified-signer FILE": the same for VerifiedSigner.
testing::Registrar verifiedSigner("verified-signer", [](const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  auto s = VerifiedSigner(args[0]);
  if (!s)
    std::printf("error: %s\n", s.error().message().c_str());
  else
    std::printf("%s %s\n", s->certSha256.c_str(), s->subject.c_str());
  return 0;
});

TEST(Authenticode, AnUnsignedProgramHasNoSignerAndDoesNotVerify) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  auto s = EmbeddedSigner(*self);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(*s);
  EXPECT_FALSE(VerifiedSigner(*self));
  // An unsigned program takes any new one, and asks nothing of it.
  bool asked = false;
  EXPECT_TRUE(SameSigner(*self, "elsewhere", {.verified = [&](const std::string&) -> Result<Signer> {
                           asked = true;
                           return Fail("x");
                         }}));
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace quorvane::platform
