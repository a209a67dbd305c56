#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace quorvane::gzip {
namespace {

constexpr int kGzipWindow = 16 + MAX_WBITS;  // MAX_WBITS with a gzip header and trailer

std::string zlibText(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return zError(rc);
}

}  // namespace

Result<std::string> Compress(std::string_view data) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail("gzip: " + zlibText(zs, rc));
  std::string out;
  char buf[64 * 1024];
  size_t pos = 0;
  do {
    // avail_in is a uInt: feed large inputs in pieces.
    size_t piece = std::min<size_t>(data.size() - pos, UINT_MAX / 2);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(piece);
    pos += piece;
    int flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return Fail("gzip: " + zlibText(zs, rc));
      }
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (pos < data.size());
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: stream not finished");
  return out;
}

Result<std::string> Decompress(std::string_view gz, size_t limit) {
  if (gz.empty()) return Fail("gunzip: empty input");
  std::string out;
  char buf[64 * 1024];
  size_t pos = 0;
  while (pos < gz.size()) {  // one member per round
    z_stream zs{};
    int rc = inflateInit2(&zs, kGzipWindow);
    if (rc != Z_OK) return Fail("gunzip: " + zlibText(zs, rc));
    do {
      size_t piece = std::min<size_t>(gz.size() - pos, UINT_MAX / 2);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + pos));
      zs.avail_in = static_cast<uInt>(piece);
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      pos += piece - zs.avail_in;
      if (rc != Z_OK && rc != Z_STREAM_END) {
        std::string why = rc == Z_BUF_ERROR ? "unexpected end of stream" : zlibText(zs, rc);
        inflateEnd(&zs);
        return Fail("gunzip: " + why);
      }
      size_t got = sizeof buf - zs.avail_out;
      if (out.size() + got > limit) {
        inflateEnd(&zs);
        return Fail("gunzip: data larger than " + std::to_string(limit) + " bytes");
      }
      out.append(buf, got);
    } while (rc != Z_STREAM_END);
    inflateEnd(&zs);
  }
  return out;
}

}  // namespace quorvane::gzip
