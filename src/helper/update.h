// Self-update: the release manifest, the download and check of a new program, and the swap.
//
// A build that carries an update-signing key takes a manifest only with a valid detached
// signature ("<manifest address>.sig", the base64 of a DER ECDSA P-256 signature over the
// manifest's exact bytes), naming a newer version, the program's SHA-256 and size, and an
// expiry time that has not passed, over https (plain http only to this machine). A build
// without the key never updates itself.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "helper/helper.h"
#include "platform/authenticode.h"

namespace quorvane::helper {

// What a build without the update-signing key reports instead of checking.
inline constexpr std::string_view kUpdatesOff = "updates off: this build has no signing key";

struct UpdatePolicy {
  std::string publicKey;  // base64 of the DER SubjectPublicKeyInfo; empty: no self-update
  std::string platform;   // the key under "files"
  std::chrono::milliseconds versionLimit{30000};
  // After a failed download or check of one (version, SHA-256): a jittered wait below the
  // first ceiling, which doubles per failure up to a day.
  std::chrono::minutes backoff{60};
  // A new version is fetched a share of this (schedule.h rolloutDelay) after it is first seen.
  std::chrono::minutes spread = kUpdateSpread;
  // A signed running program takes only a program of its own certificate (tests replace these).
  platform::SignerChecks signers{};
};
// The build's: its signing key and platform.
UpdatePolicy buildPolicy();

Status selfUpdate(helper& h, Stop& stop, Time now);
Status selfUpdateWith(helper& h, Stop& stop, Time now, const UpdatePolicy& policy);

// After a round: a swapped-in version that got this far writes its health mark.
void noteHealthy(helper& h);

// No error when the file carries this program's build record (read without running it).
// A guard against swapping in the wrong file by mistake, not against an attacker: any file
// can carry a copy of the record. What vouches for a download is the signed manifest.
Status isOurs(const std::string& path);
// What the program in the file prints for "version" (after isOurs).
Result<std::string> versionOf(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Numeric comparison of dotted versions ("1.10" > "1.9"); a part that is not a number
// compares as text after the numbers. <0, 0, >0.
int compareVersions(std::string_view a, std::string_view b);
// The ".new" neighbour: before the extension ("quorvane.new.exe"), else appended.
std::string newPath(const std::string& program);
// path resolved against the manifest's address (a full address, "/x" or a relative one).
Result<std::string> resolveAgainst(const std::string& base, const std::string& path);

}  // namespace quorvane::helper
