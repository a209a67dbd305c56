/*
 * Keeps a table of in-memory files for download tests and serves them with chosen faults.
 * ControlFiles builds a ServedFile from a JSON description; ServeFile looks it up by request path
 * and streams its bytes through a content provider that can pause, stall or break off at set
 * offsets. The two meet in the files map, guarded by mu. Entries are shared pointers, so a
 * download in progress keeps its file when the path is registered again or the table is cleared.
 */
#include "files.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "util.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>

namespace devstack {
namespace {

// A negative stall_after or cut_after turns that fault off, while 0 is a real value that acts
// before the first byte. Pacing, stalling, cutting and corruption apply only when status is 200.
struct ServedFile {
  std::string bytes;        // what the digest is of
  int status = 200;         // another status answers with a short text body
  std::string location;     // with a 3xx status: the Location header
  int64_t chunk_bytes = 65536;
  int64_t chunk_delay_ms = 0;   // slow: a pause before every chunk
  int64_t stall_after = -1;     // stalled: after this many bytes ...
  int64_t stall_ms = 0;         // ... nothing for this long, then the rest
  int64_t cut_after = -1;       // the connection ends after this many bytes
  bool corrupt = false;         // wrong digest: one byte changed in what is sent
  int64_t hits = 0;
};

// Guards the map and the hits counters. The other members are read without it while streaming, so
// they must not change once an entry is in the map.
std::mutex mu;
std::map<std::string, std::shared_ptr<ServedFile>> files;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

// Fills the file's bytes: "text", "file" (a path on this machine) or "size" pattern bytes.
std::string content(const json& j, std::string& err) {
  // The first source present wins, in the order text, base64, file, size. Errors go into err
  // because an empty result is also a valid file.
  if (j.contains("text") && j["text"].is_string()) return j["text"].get<std::string>();
  if (j.contains("base64") && j["base64"].is_string()) {
    auto bytes = Base64Decode(j["base64"].get<std::string>());
    if (!bytes) err = "base64 is not base64";
    return bytes ? *bytes : std::string();
  }
  if (j.contains("file") && j["file"].is_string()) {
    std::ifstream in(j["file"].get<std::string>(), std::ios::binary);
    if (!in) {
      err = "cannot read " + j["file"].get<std::string>();
      return {};
    }
    std::stringstream ss;
    // An empty file sets failbit on ss, but str() still gives an empty string, so it is served as
    // a file of 0 bytes.
    ss << in.rdbuf();
    return ss.str();
  }
  if (j.contains("size") && j["size"].is_number_integer()) {
    int64_t n = j["size"].get<int64_t>();
    if (n < 0 || n > (int64_t(400) << 20)) {
      err = "size must be 0 to 419430400";
      return {};
    }
    std::string s(size_t(n), '\0');
    // Depends on the position alone, so one size has one digest on every run. It starts a, h, o;
    // the i / 4096 term shifts the phase per block: i = 4096 gives (28672 + 1) % 26 = 21, a v.
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + (i * 7 + i / 4096) % 26);
    return s;
  }
  if (j.contains("status")) return {};  // an answer without a file
  err = "a file needs text, base64, file or size";
  return {};
}

// The base64 of the DER ECDSA signature over SHA-256 of bytes with a PEM private key.
std::optional<std::string> sign(const std::string& pem, std::string_view bytes) {
  // The BIO reads pem in place, so pem has to outlive it; the parsed key does not need either
  // afterwards.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) return std::nullopt;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(256, '\0');
  // n goes in as the room in sig and comes back as the length used, which the resize below cuts
  // to.
  size_t n = sig.size();
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  sig.resize(n);
  return Base64Encode(sig);
}

}  // namespace

bool ControlFiles(const httplib::Request& req, httplib::Response& res) {
  if (req.path != "/_control/files") return false;
  if (req.method == "DELETE") {
    std::lock_guard lk(mu);
    files.clear();
    reply(res, 200, {{"ok", true}});
    return true;
  }
  if (req.method == "GET") {
    json list = json::array();
    std::lock_guard lk(mu);
    for (const auto& [path, f] : files) list.push_back({{"path", path}, {"size", f->bytes.size()}, {"hits", f->hits}});
    reply(res, 200, {{"files", list}});
    return true;
  }
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string() ||
      !j["path"].get<std::string>().starts_with("/files/")) {
    reply(res, 400, {{"error", "a file needs path beginning with /files/"}});
    return true;
  }
  auto f = std::make_shared<ServedFile>();
  std::string err;
  f->bytes = content(j, err);
  // Added to whatever source was used, so a large size pattern can end in a chosen text. The
  // digest and signature below include it.
  if (j.contains("append") && j["append"].is_string()) f->bytes += j["append"].get<std::string>();
  // A missing key keeps the default. A bad one sets err, replacing an earlier message, so the last
  // problem found is the one reported.
  auto integer = [&](const char* k, int64_t& out, int64_t lo) {
    if (!j.contains(k)) return;
    if (!j[k].is_number_integer() || j[k].get<int64_t>() < lo) err = std::string(k) + " must be an integer >= " + std::to_string(lo);
    else out = j[k].get<int64_t>();
  };
  int64_t status = 200;
  integer("status", status, 100);
  integer("chunk_bytes", f->chunk_bytes, 1);
  integer("chunk_delay_ms", f->chunk_delay_ms, 0);
  integer("stall_after", f->stall_after, 0);
  integer("stall_ms", f->stall_ms, 0);
  integer("cut_after", f->cut_after, 0);
  f->status = int(status);
  f->corrupt = j.value("corrupt", false);
  f->location = j.value("location", "");
  if (!err.empty()) {
    reply(res, 400, {{"error", err}});
    return true;
  }
  // Size and digest describe the bytes as registered, before any corruption, so a client that
  // compares them with a corrupt download sees a mismatch.
  json answer = {{"path", j["path"]}, {"size", f->bytes.size()}, {"sha256", Sha256Hex(f->bytes)}};
  std::shared_ptr<ServedFile> sig;
  if (j.contains("sign_pem")) {
    auto text = j["sign_pem"].is_string() ? sign(j["sign_pem"].get<std::string>(), f->bytes) : std::nullopt;
    if (!text) {
      reply(res, 400, {{"error", "sign_pem is not a usable PEM private key"}});
      return true;
    }
    // The signature is a plain entry with default settings: the faults chosen for the file do not
    // affect its .sig.
    sig = std::make_shared<ServedFile>();
    sig->bytes = *text;
    answer["signature"] = *text;
  }
  // Taken only now, so hashing and signing do not hold up downloads. Both entries go in under one
  // lock, so no request finds the new file beside the previous signature.
  std::lock_guard lk(mu);
  files[j["path"].get<std::string>()] = f;
  if (sig) files[j["path"].get<std::string>() + ".sig"] = sig;
  reply(res, 200, answer);
  return true;
}

bool ServeFile(const httplib::Request& req, httplib::Response& res, const Waiter& wait) {
  if (!req.path.starts_with("/files/")) return false;
  std::shared_ptr<ServedFile> f;
  {
    std::lock_guard lk(mu);
    auto it = files.find(req.path);
    if (it != files.end()) {
      f = it->second;
      ++f->hits;
    }
  }
  if (!f) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
    return true;
  }
  res.status = f->status;
  if (f->status != 200) {
    if (!f->location.empty()) res.set_header("Location", f->location);
    res.set_content("status " + std::to_string(f->status), "text/plain");
    return true;
  }
  std::string sent = f->bytes;
  // Works on the copy and flips the lowest bit of the middle byte, so the length stays right and
  // only a digest or signature check can tell. With 5 bytes it is index 2.
  if (f->corrupt && !sent.empty()) sent[sent.size() / 2] ^= 0x01;
  auto body = std::make_shared<std::string>(std::move(sent));
  // Shared between the provider's calls for this one response, so the stall happens once per
  // download and not once per file.
  auto stalled = std::make_shared<bool>(false);
  // Runs after ServeFile has returned, so everything is captured by value, including wait, which
  // is a reference parameter here.
  auto provide = [f, body, stalled, wait](size_t offset, httplib::DataSink& sink) {
    if (offset >= body->size()) {
      sink.done();
      return true;
    }
    // Checked before the stall, so a cut at or before stall_after ends the download without
    // stalling.
    if (f->cut_after >= 0 && int64_t(offset) >= f->cut_after) return false;  // drops the connection
    if (f->stall_after >= 0 && !*stalled && int64_t(offset) >= f->stall_after) {
      *stalled = true;
      if (!wait(f->stall_ms)) return false;
    }
    if (f->chunk_delay_ms > 0 && !wait(f->chunk_delay_ms)) return false;
    size_t n = std::min<size_t>(size_t(f->chunk_bytes), body->size() - offset);
    // Ends the chunk exactly at the fault's offset. With 65536-byte chunks and stall_after 100000,
    // the second chunk is 34464 bytes and the next call stalls. The checks above leave offset
    // below both limits, so neither subtraction can wrap.
    if (f->stall_after >= 0 && !*stalled) n = std::min<size_t>(n, size_t(f->stall_after) - offset);
    if (f->cut_after >= 0) n = std::min<size_t>(n, size_t(f->cut_after) - offset);
    return sink.write(body->data() + offset, n);
  };
  // Announces the full size even when cut_after is set, which lets the client notice that bytes
  // are missing.
  res.set_content_provider(body->size(), "application/octet-stream",
                           [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
  return true;
}

}  // namespace devstack
