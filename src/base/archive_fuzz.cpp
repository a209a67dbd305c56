// libFuzzer over the zip and tar.gz readers. The first byte picks the reader and the name
// rules; the sink checks what every reader hands over: a checked path that checks again to
// itself, file data no longer than stated, links never absolute.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/archive.h"

namespace {

using namespace quorvane;

struct CheckingSink : archive::Sink {
  archive::Limits limits;
  uint64_t left = 0;
  void check(const archive::Entry& e) {
    auto again = archive::CheckName(e.path, limits);
    if (e.path.empty() || !again || *again != e.path) std::abort();
  }
  Status Folder(const archive::Entry& e) override {
    check(e);
    return Ok();
  }
  Status BeginFile(const archive::Entry& e) override {
    check(e);
    if (e.mode > 0777) std::abort();
    left = e.size;
    return Ok();
  }
  Status Write(std::string_view d) override {
    if (d.size() > left) std::abort();
    left -= d.size();
    return Ok();
  }
  Status EndFile() override { return Ok(); }
  Status Link(const archive::Entry& e) override {
    check(e);
    if (e.link.empty() || e.link.front() == '/') std::abort();
    return Ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CheckingSink sink;
  sink.limits.windows_names = (data[0] & 2) != 0;
  sink.limits.max_total = 8 << 20;
  archive::MemorySource src(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (data[0] & 1)
    (void)archive::ReadTarGz(src, sink, sink.limits);
  else
    (void)archive::ReadZip(src, sink, sink.limits);
  return 0;
}
