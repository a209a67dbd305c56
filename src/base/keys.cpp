/*
 * Converts between encoded P-256 keys and signatures and the fixed-size raw bytes inside them,
 * purely by comparing and copying bytes. DecodeBase64 turns text into a binary string, the form in
 * which the key and signature functions take their input. The functions that read DER accept one
 * exact encoding and return an error for others, and no state is kept between calls.
 */
#include "base/keys.h"

#include <array>
#include <cstdint>

namespace quorvane::keys {

namespace {

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes) }: every P-256
// key in this form begins with exactly these 26 bytes.
constexpr std::string_view kSpkiPrefix(
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00", 26);

int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each character adds 6 bits to acc, and a byte is taken out as soon as 8 are there: QQ== gives 12
// bits, of which 8 become the letter A and 4 zero bits are left over. Bits that later shifts push
// out of acc have already been written.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = b64value(c);
    // Once padding has begun, only more padding or white space may follow.
    if (v < 0 || pad > 0) return Fail("not base64");
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be the zero padding of the last group.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0 || pad > 2) return Fail("not base64");
  return out;
}

Result<std::string> P256Point(std::string_view spki) {
  // The total must be 26 + 65 = 91 bytes; 0x04 marks an uncompressed point.
  if (spki.size() != kSpkiPrefix.size() + 65 || spki.substr(0, kSpkiPrefix.size()) != kSpkiPrefix ||
      spki[kSpkiPrefix.size()] != '\x04')
    return Fail("not an ECDSA P-256 public key");
  return std::string(spki.substr(kSpkiPrefix.size()));
}

std::string P256Spki(std::string_view point) { return std::string(kSpkiPrefix) + std::string(point); }

Result<std::string> P256RawSignature(std::string_view der) {
  auto bad = [] { return Fail("signature: not a DER ECDSA P-256 signature"); };
  size_t i = 0;
  // Reads a DER length at i and moves i past it. The 0x81 form counts only from 128 up, since DER
  // demands the shortest form.
  auto len = [&](size_t& n) {
    if (i >= der.size()) return false;
    uint8_t b = uint8_t(der[i++]);
    if (b < 0x80) {
      n = b;
      return true;
    }
    if (b != 0x81 || i >= der.size()) return false;
    n = uint8_t(der[i++]);
    return n >= 0x80;
  };
  size_t seq = 0;
  // The tests must run in this order, as each moves i on; the sequence has to end exactly where
  // the input does.
  if (der.size() < 2 || der[i++] != '\x30' || !len(seq) || i + seq != der.size()) return bad();
  std::string raw;
  for (int k = 0; k < 2; ++k) {
    size_t n = 0;
    if (i >= der.size() || der[i++] != '\x02' || !len(n) || n == 0 || i + n > der.size()) return bad();
    std::string_view num = der.substr(i, n);
    i += n;
    // Positive, minimally encoded: a leading zero only before a byte with its top bit set.
    if (uint8_t(num[0]) & 0x80) return bad();
    if (num.size() > 1 && num[0] == 0 && !(uint8_t(num[1]) & 0x80)) return bad();
    // The sign byte goes and short numbers are padded on the left: 33 bytes with a leading zero
    // become 32, and 31 bytes get one zero in front.
    if (num[0] == 0) num.remove_prefix(1);
    if (num.size() > 32) return bad();
    raw += std::string(32 - num.size(), '\0');
    raw += num;
  }
  if (i != der.size()) return bad();
  return raw;
}

}  // namespace quorvane::keys
