#include "base/gzip.h"

#include <zlib.h>
#ifdef QUORVANE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <climits>
#include <memory>

namespace quorvane::gzip {
namespace {

constexpr int kGzipWindow = 16 + MAX_WBITS;  // MAX_WBITS with a gzip header and trailer

std::string zlibText(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return zError(rc);
}

}  // namespace

#ifdef QUORVANE_LIBDEFLATE
// libdeflate's level 7 makes zlib's -6 output or a little less in about half its time (its
// level 6 is faster but up to 6% larger on text of few words); it works on whole buffers,
// which is what a chunk is.
Result<std::string> Compress(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(7),
                                                                                   &libdeflate_free_compressor);
  if (!c) return Fail("gzip: out of memory");
  std::string out(libdeflate_gzip_compress_bound(c.get(), data.size()), '\0');
  size_t n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  if (n == 0) return Fail("gzip: output larger than its bound");
  out.resize(n);
  out.shrink_to_fit();  // chunks wait in memory beside each other
  return out;
}
#else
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
#endif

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
