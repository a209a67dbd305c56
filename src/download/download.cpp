#include "download/download.h"

#include <cstdio>

#include "base/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace quorvane::download {

const Error kCancelled{"cancelled"};
const Error kDeadline{"time limit reached"};

bool Context::Done() const {
  return stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline);
}

Error Context::Err() const { return stop.stop_requested() ? kCancelled : kDeadline; }

namespace {

using Clock = std::chrono::steady_clock;

std::string fmt1(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string megabytes(uint64_t n) { return fmt1(double(n) / 1000000); }

// The progress of one transfer, printed as the Part's lines or as one updating line.
class Meter {
 public:
  Meter(std::ostream& out, const Options& opts, uint64_t total)
      : out_(out), opts_(opts), total_(total), start_(Clock::now()), next_(start_ + opts.limits.progress_every) {}

  void Add(uint64_t n) {
    n_ += n;
    auto now = Clock::now();
    if (opts_.progress == Progress::kConsole) {
      if (now - shown_ < std::chrono::milliseconds(250) && (total_ == 0 || n_ < total_)) return;
      shown_ = now;
      out_ << "\r    " << text(now) << "   " << std::flush;
      dirty_ = true;
    } else if (total_ > 0) {
      int tenth = int(std::min<uint64_t>(n_ * 10 / total_, 10));
      if (tenth > tenths_) {
        tenths_ = tenth;
        out_ << "    " << text(now) << "\n" << std::flush;
      }
    } else if (now > next_) {
      out_ << "    " << megabytes(n_) << " MB \u2026\n" << std::flush;
      next_ = now + opts_.limits.progress_every;
    }
  }

  // Ends the updating line, so that what follows starts on a line of its own.
  ~Meter() {
    if (dirty_) out_ << "\n" << std::flush;
  }

 private:
  std::string text(Clock::time_point now) const {
    double secs = std::chrono::duration<double>(now - start_).count();
    std::string rate = secs > 0 ? fmt1(double(n_) / 1000000 / secs) + " MB/s" : "";
    if (total_ == 0) return megabytes(n_) + " MB, " + rate;
    int pct = int(std::min<uint64_t>(n_ * 100 / total_, 100));
    return std::to_string(pct) + "% (" + megabytes(n_) + " of " + megabytes(total_) + " MB, " + rate + ")";
  }

  std::ostream& out_;
  const Options& opts_;
  uint64_t total_, n_ = 0;
  int tenths_ = 0;
  Clock::time_point start_, next_, shown_{};
  bool dirty_ = false;
};

uint64_t contentLength(const platform::HttpHeaders& headers) {
  for (const auto& [k, v] : headers) {
    long long n = 0;
    if (text::EqualFold(k, "Content-Length") && text::ParseInt(text::TrimSpace(v), &n) && n > 0) return uint64_t(n);
  }
  return 0;
}

std::string header(const platform::HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (text::EqualFold(k, name)) return std::string(text::TrimSpace(v));
  return {};
}

// The next address of a redirect: only https, never another scheme. A path alone keeps the
// current https origin.
Result<std::string> redirectTarget(const std::string& current, const std::string& location) {
  std::string lower = text::ToLower(location);
  if (lower.starts_with("https://")) return location;
  std::string cur = text::ToLower(current);
  if (location.starts_with("/") && !location.starts_with("//") && cur.starts_with("https://")) {
    size_t slash = current.find('/', 8);
    return current.substr(0, slash) + location;
  }
  return Fail("redirect to " + text::Quote(location) + " refused: only https is followed");
}

// One attempt (`once`).
Result<std::string> once(const Context& ctx, const std::string& url, const std::string& sha256, std::ostream& out,
                         const Options& opts) {
  const Limits& lim = opts.limits;
  std::string dir = opts.temp_dir.empty() ? platform::TempDir() : opts.temp_dir;
  auto file = platform::OutputFile::CreateTemp(dir, "quorvane-");
  if (!file) return Fail(file.error());
  std::string path = file->path();
  auto cleanup = [&](Error e) -> Result<std::string> {
    (void)file->Close();
    (void)platform::RemoveFile(path);
    return Fail(std::move(e));
  };

  platform::HttpClient http;
  platform::Sha256 hash;
  uint64_t n = 0, window_bytes = 0;
  bool too_big = false;
  std::optional<Error> write_error, slow;
  Clock::time_point window_start = Clock::now();
  std::optional<Meter> meter;
  std::string at = url;
  platform::HttpStreamResult got;
  for (int hop = 0;; ++hop) {
    platform::HttpStreamRequest req;
    req.url = at;
    req.idle = lim.idle;
    req.cancelled = [&ctx] { return ctx.Done(); };
    req.on_data = [&](std::string_view piece) {
      if (!meter) meter.emplace(out, opts, 0);
      if (n + piece.size() > lim.size) {
        too_big = true;
        return false;
      }
      n += piece.size();
      window_bytes += piece.size();
      hash.Update(piece);
      if (auto st = file->Write(piece); !st) {
        write_error = st.error();
        return false;
      }
      meter->Add(piece.size());
      auto now = Clock::now();
      if (now - window_start >= lim.rate_window) {
        double secs = std::chrono::duration<double>(now - window_start).count();
        if (double(window_bytes) < double(lim.min_rate) * secs) {
          slow = Error("slower than " + std::to_string(lim.min_rate) + " bytes per second for " +
                       std::to_string(lim.rate_window.count() / 1000) + " seconds");
          return false;
        }
        window_start = now;
        window_bytes = 0;
      }
      return true;
    };
    req.on_headers = [&](int status, const platform::HttpHeaders& headers) {
      if (status == 200) meter.emplace(out, opts, contentLength(headers));
    };
    auto r = http.Stream(req);
    if (!r) return cleanup(r.error());
    got = std::move(*r);
    if (got.status >= 300 && got.status < 400 && got.status != 304 && !header(got.headers, "Location").empty()) {
      if (hop >= lim.max_redirects) return cleanup(Error(url + ": too many redirects"));
      auto next = redirectTarget(at, header(got.headers, "Location"));
      if (!next) return cleanup(Error::Wrap(url, next.error()));
      at = *next;
      continue;
    }
    break;
  }
  if (got.status != 200) return cleanup(Error(url + ": HTTP " + std::to_string(got.status)));
  // The limit may be a size the caller was told (a manifest's), not a round figure.
  if (too_big) return cleanup(Error(url + ": bigger than " + std::to_string(lim.size) + " bytes: refused"));
  if (!got.body || write_error || slow) {
    Error cause = write_error ? *write_error : slow ? *slow : ctx.Done() ? ctx.Err() : got.body.error();
    return cleanup(Error::WithCause(url + ": " + cause.message() + " (after " + megabytes(n) + " MB)", cause));
  }
  if (auto st = file->Close(); !st) return cleanup(st.error());
  std::string sum = hash.HexDigest();
  if (sum != sha256) return cleanup(Error(url + ": checksum " + sum + ", expected " + sha256 + ": refused"));
  return path;
}

}  // namespace

Result<std::string> File(const Context& ctx, const std::string& url, const std::string& sha256, std::ostream& out,
                         const Options& opts) {
  std::optional<Error> last;
  for (int i = 0; i < opts.limits.attempts && !ctx.Done(); ++i) {
    auto got = once(ctx, url, sha256, out, opts);
    if (got) return got;
    out << "    " << got.error().message() << "\n" << std::flush;
    last = got.error();
  }
  if (!last) return Fail(ctx.Err());
  return Fail(*last);
}

}  // namespace quorvane::download
