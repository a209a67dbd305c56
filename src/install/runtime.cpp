/*
 * Brings Node and uv into the runtime folder and uses uv to make the Python environment, under one
 * shared deadline. Runtimes drives the steps in order; ensure hands out a program only if
 * checkProgram finds its bytes in the hash record, and otherwise has fetch replace the whole
 * folder. The record written by fetch is what later runs compare with, so folder and record belong
 * together. uv is compared again before each command it runs.
 */
#include "install/runtime.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tree.h"
#include "runtime_settings.h"

namespace quorvane::install {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Row {
  std::string_view key, path, sha256;
};

// The version stands in each path and again in kNodeVersion, which names the folder. A new version
// therefore means changing the constant, the paths and the hashes together; with the constant
// unchanged, a program already unpacked would still pass and nothing would be downloaded.
constexpr Row kNodePins[] = {
    {"windows/amd64", "/dist/v22.23.3/node-v22.23.3-win-x64.zip",
     "2b0ff57b049cda1bbcea2240eec20467018713c1efe1f7360c2681859b90ed71"},
    {"windows/arm64", "/dist/v22.23.3/node-v22.23.3-win-arm64.zip",
     "33dad22e4cef5ee8f9fbb1b0d037fdacd0e56d12a4580f0d63f68b894deab535"},
    {"darwin/amd64", "/dist/v22.23.3/node-v22.23.3-darwin-x64.tar.gz",
     "8a677b0219178efd6eb0e475457c4afb452b521a92f6e67845a73bd85727f2a8"},
    {"darwin/arm64", "/dist/v22.23.3/node-v22.23.3-darwin-arm64.tar.gz",
     "23b25245dcfb9af7262f8ff142e9e2e0af025368117329e7a7458a51e5922f53"},
    {"linux/amd64", "/dist/v22.23.3/node-v22.23.3-linux-x64.tar.gz",
     "1084aa36196bba4c3a5e69a1ee388a6e4ff729dad09445fbcd434b28fe3c24af"},
    {"linux/arm64", "/dist/v22.23.3/node-v22.23.3-linux-arm64.tar.gz",
     "5ced2d48d1d7198739b7f86804de0171aefb6823b684b12341d3321afc3cb0b2"},
};

// Same layout as the Node table, tied to kUvVersion in the same way.
constexpr Row kUvPins[] = {
    {"windows/amd64", "/astral-sh/uv/releases/download/0.13.4/uv-x86_64-pc-windows-msvc.zip",
     "ccec7508a07d9933d7cb1261880633efcf1f30d6e6eddab21823f1dae6f23225"},
    {"windows/arm64", "/astral-sh/uv/releases/download/0.13.4/uv-aarch64-pc-windows-msvc.zip",
     "c4bc5a9534b2bb6a12fe29ea748445e1a6f9cb7bb275211c4fb74c52ecf317a5"},
    {"darwin/amd64", "/astral-sh/uv/releases/download/0.13.4/uv-x86_64-apple-darwin.tar.gz",
     "7be2dcd316122f4b3e5a0a7889f6248266c14425374e105ff7dc9779184603a6"},
    {"darwin/arm64", "/astral-sh/uv/releases/download/0.13.4/uv-aarch64-apple-darwin.tar.gz",
     "e0b1d4743ce64c55d9f0f4a444afa6b81125680070ee04e853fcd0f6c1ebf8f1"},
    {"linux/amd64", "/astral-sh/uv/releases/download/0.13.4/uv-x86_64-unknown-linux-gnu.tar.gz",
     "2b428396f12572d4429cf210ca234dd599a33b3af0958a4d5ed569d63e3f344f"},
    {"linux/arm64", "/astral-sh/uv/releases/download/0.13.4/uv-aarch64-unknown-linux-gnu.tar.gz",
     "1ae72b4718729e2ccc4f1ae2c6d1e531ca8467800e0546e9130b3886023a60ab"},
};

std::optional<Pin> lookup(const Row (&rows)[6], std::string_view base, std::string_view key) {
  for (const Row& r : rows)
    if (r.key == key) return Pin{std::string(base) + std::string(r.path), std::string(r.sha256)};
  return std::nullopt;
}

// Gives the system's own separators, so on Windows "Scripts/python.exe" is joined with
// backslashes.
std::string join(const std::string& a, const std::string& b) { return Utf8((FsPath(a) / FsPath(b)).make_preferred()); }

// Beside the folder and not in it, so the record is no part of the unpacked tree and outlives the
// removal of that tree.
std::string hashesFile(const std::string& folder) { return folder + ".files"; }

// The program is the one unpacked: its bytes equal the hash recorded at unpacking.
Status checkProgram(const std::string& folder, const std::string& program) {
  auto list = platform::ReadFile(hashesFile(folder));
  if (!list) return Fail(program + ": no record of the unpacked files: refused");
  auto hashes = ParseHashes(*list);
  // The record's keys are relative with forward slashes, for example "bin/node", so the program's
  // path is brought into that form on every system.
  std::string rel = GenericUtf8(fs::relative(FsPath(program), FsPath(folder)));
  auto sum = FileSha256(program);
  // The order matters: at() throws for an unknown key, so contains() has to come first, and both
  // results must hold a value before they are read.
  if (!hashes || !sum || !hashes->contains(rel) || hashes->at(rel) != *sum)
    return Fail(program + ": differs from the file that was unpacked: refused");
  return Ok();
}

// Download, unpack beside the target as "<target>.part", then put it in place.
Status fetch(const download::Context& ctx, const Pin& pin, const std::string& target, std::ostream& out,
             const download::Options& opts) {
  auto file = download::File(ctx, pin.url, pin.sha256, out, opts);
  if (!file) return Fail(file.error());
  // Deletes the downloaded archive on each way out of this function, early errors included.
  struct Remove {
    std::string path;
    ~Remove() { (void)platform::RemoveFile(path); }
  } remove{*file};
  std::string part = target + ".part";
  // Clears what a run that broke off may have left, so old files can't mix with the new ones.
  if (auto st = platform::RemoveTree(part); !st) return st;
  auto hashes = Unpack(*file, ArchiveKindOf(pin.url), part, UnpackLimits());
  if (!hashes) return Fail(hashes.error());
  // The old folder goes only now, after download and unpacking succeeded; an earlier failure
  // leaves it as it was.
  if (auto st = platform::RemoveTree(target); !st) return st;
  // Made new, never written through a name someone left in the way.
  if (auto st = platform::RemoveFile(hashesFile(target) + ".tmp"); !st) return st;
  if (auto st = platform::CreateExclusive(hashesFile(target) + ".tmp", FormatHashes(*hashes)); !st) return st;
  // The record is put in place before the folder. If the work stops between the two, the folder is
  // absent, FindFile finds nothing and the next run fetches again.
  if (auto st = platform::RenameReplace(hashesFile(target) + ".tmp", hashesFile(target)); !st) return st;
  return platform::RenameFolder(part, target);
}

// The program in its folder, found and checked; fetched first when missing or changed.
Result<std::string> ensure(const download::Context& ctx, const std::string& what, const std::string& version,
                           const Pin& pin, const std::string& folder, const std::string& exe, std::ostream& out,
                           const download::Options& opts) {
  auto found = FindFile(folder, exe);
  // A missing program and one that fails the comparison are treated alike; the reason is dropped
  // and the download starts.
  if (found && checkProgram(folder, *found)) return found;
  out << "  downloading " << what << " " << version << " \u2026\n" << std::flush;
  if (auto st = fetch(ctx, pin, folder, out, opts); !st) return Fail(text::ToLower(what), st.error());
  found = FindFile(folder, exe);
  if (!found) return found;
  // Reads the new program back from disk. A mismatch at this point is an error, not a reason for
  // another download.
  if (auto st = checkProgram(folder, *found); !st) return Fail(st.error());
  return found;
}

std::string trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// run: the program with exactly env, output collected; killed when the hour is up.
Status run(const download::Context& ctx, const std::vector<std::string>& env, const std::string& program,
           const std::vector<std::string>& args) {
  std::string name = Utf8(FsPath(program).filename());
  std::string first = args.empty() ? "" : args[0];
  auto left = ctx.deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now())
                           : std::chrono::milliseconds(0);
  // The cast cuts off fractions, so 0.4 ms left becomes 0 and is refused here. A timeout of 0 thus
  // reaches Run only when there is no deadline.
  if (ctx.deadline && left.count() <= 0) return Fail(name + " " + first + ": " + ctx.Err().message());
  auto r = platform::Run({.program = program, .args = args, .env = env, .timeout = left});
  if (!r) return Fail(name + " " + first + ": " + r.error().message() + ": ");
  // Asked before the exit code, so a killed program is reported as such and not by whatever code
  // it ended with.
  if (r->timed_out) return Fail(name + " " + first + ": killed at the time limit: " + trim(r->output));
  if (r->exit_code != 0)
    return Fail(name + " " + first + ": exit status " + std::to_string(r->exit_code) + ": " + trim(r->output));
  return Ok();
}

// A new runtime folder is made private; one that exists is accepted only after its owner was
// checked. The data folder is made first because the runtime folder lies in it.
Status runtimeFolder(const std::string& data_dir, const std::string& runtime) {
  if (!platform::Exists(runtime)) {
    if (auto st = platform::MakeDirs(data_dir); !st) return st;
    return platform::MakePrivateFolder(runtime);
  }
  return platform::CheckFolderOwner(runtime);
}

}  // namespace

std::optional<Pin> NodePin(std::string_view key) { return lookup(kNodePins, build::kNodeDistURL, key); }
std::optional<Pin> UvPin(std::string_view key) { return lookup(kUvPins, build::kUvReleasesURL, key); }

ArchiveKind ArchiveKindOf(std::string_view url) { return url.ends_with(".zip") ? ArchiveKind::kZip : ArchiveKind::kTarGz; }

Result<std::string> FindFile(const std::string& folder, const std::string& name) {
  // depth first, each folder's entries in lexical order
  std::function<std::optional<std::string>(const fs::path&)> walk = [&](const fs::path& dir) -> std::optional<std::string> {
    // A folder that can't be read yields no entries, so it ends as "not found" instead of
    // throwing.
    std::error_code ec;
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      // Does not follow links: a link to a folder is no folder here, which keeps the walk inside
      // the tree and free of loops.
      auto st = fs::symlink_status(p, ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        if (auto hit = walk(p)) return hit;
      } else if (Utf8(p.filename()) == name) {
        return Utf8(p.lexically_normal().make_preferred());
      }
    }
    return std::nullopt;
  };
  if (auto hit = walk(FsPath(folder))) return *hit;
  return Fail(name + " not found in " + folder);
}

Result<RuntimePaths> Runtimes(const std::string& data_dir, std::ostream& out, const RuntimeOptions& opts) {
  // Fixed once at the start: if the downloads take 50 minutes of the default hour, the uv commands
  // share the remaining 10.
  download::Context ctx{{}, Clock::now() + opts.limit};
  std::string key = platform::PlatformKey();
  auto node_pin = opts.node ? opts.node : NodePin(key);
  auto uv_pin = opts.uv ? opts.uv : UvPin(key);
  // Both pins must be known before anything is made on disk.
  if (!node_pin || !uv_pin) return Fail("no pinned Node/uv for " + key);
  std::string runtime = join(data_dir, "runtime");
  if (auto st = runtimeFolder(data_dir, runtime); !st) return Fail(st.error());

  // The version is part of the folder name, so a new version gets its own folder and never meets
  // the old one's record.
  auto node = ensure(ctx, "Node", kNodeVersion, *node_pin, join(runtime, std::string("node-") + kNodeVersion),
                     platform::ExeName("node"), out, opts.download);
  if (!node) return Fail(node.error());
  std::string uv_folder = join(runtime, std::string("uv-") + kUvVersion);
  auto uv = ensure(ctx, "uv", kUvVersion, *uv_pin, uv_folder, platform::ExeName("uv"), out, opts.download);
  if (!uv) return Fail(uv.error());

  std::vector<std::string> env = opts.env ? *opts.env : platform::Environ();
  // Appended after the inherited entries, because the last entry of a name wins. They keep uv's
  // Pythons and cache inside the runtime folder.
  env.push_back("UV_PYTHON_INSTALL_DIR=" + join(runtime, "python"));
  env.push_back("UV_CACHE_DIR=" + join(runtime, "uv-cache"));
  // Makes uv use Pythons it manages itself and ignore one installed on the system.
  env.push_back("UV_PYTHON_PREFERENCE=only-managed");

  std::string venv = join(runtime, "claude-venv");
  std::string python = platform::WindowsNames() ? join(venv, "Scripts/python.exe") : join(venv, "bin/python");
  // The environment is made only when its python is missing; this existence test is the sole
  // condition.
  if (!platform::Exists(python)) {
    out << "  making the Claude recorder's Python " << kPythonVersion << " \u2026\n" << std::flush;
    if (auto st = checkProgram(uv_folder, *uv); !st) return Fail(st.error());
    if (auto st = run(ctx, env, *uv, {"venv", "--quiet", "--python", kPythonVersion, venv}); !st) return Fail(st.error());
  }
  // Runs on each call, also with an existing environment, so a run that broke off after "uv venv"
  // still gets its package next time.
  if (auto st = checkProgram(uv_folder, *uv); !st) return Fail(st.error());
  if (auto st = run(ctx, env, *uv, {"pip", "install", "--quiet", "--python", python, kLangfusePackage}); !st)
    return Fail(st.error());
  return RuntimePaths{*node, python};
}

}  // namespace quorvane::install
