// The careful operations against links planted where a user could plant them: a canary
// outside the trusted folder is never read, changed or deleted.
#include "platform/careful.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "platform/admin.h"
#include "platform/process.h"
#include "testing/testing.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>
#endif

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

class CarefulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "data";
    outside_ = tmp_ / "outside";
    fs::create_directories(FsPath(root_ + "/spool/errors"));
    fs::create_directories(FsPath(outside_));
    WriteAll(outside_ + "/canary.json", "{\"secret\":1}");
    WriteAll(root_ + "/spool/errors/a.json", "{\"a\":1}");
  }
  // A link; false when this system (or Wine) cannot make one here.
  bool link(const std::string& target, const std::string& at, bool folder) {
    std::error_code ec;
    if (folder)
      fs::create_directory_symlink(FsPath(target), FsPath(at), ec);
    else
      fs::create_symlink(FsPath(target), FsPath(at), ec);
    return !ec || wineLink(target, at, &invisible_);
  }
  // Under Wine a Unix symbolic link in the prefix is what a Windows program sees as a
  // reparse point: plant one with the host's ln, as a user of the machine could.
  static bool wineLink(const std::string& target, const std::string& at, bool* invisible) {
#if defined(_WIN32)
    using ToUnix = char*(CDECL*)(LPCWSTR);
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix == nullptr) return false;
    auto unix = [&](const std::string& p) {
      std::wstring w = fs::path(FsPath(p)).wstring();
      char* u = toUnix(w.c_str());
      std::string out = u != nullptr ? u : "";
      if (u != nullptr) HeapFree(GetProcessHeap(), 0, u);
      return out;
    };
    std::string parent = unix(fs::path(FsPath(at)).parent_path().string());
    std::string t = unix(target);
    if (parent.empty() || t.empty()) return false;
    std::string name = fs::path(FsPath(at)).filename().string();
    // Host programs run detached under Wine: wait for the link to appear.
    auto r = platform::Run({.program = "/bin/ln", .args = {"-s", t, parent + "/" + name}, .timeout = std::chrono::seconds(10)});
    if (!r) return false;
    for (int i = 0; i < 100; ++i) {
      DWORD attrs = GetFileAttributesW(fs::path(FsPath(at)).wstring().c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES) {
        *invisible = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        return true;
      }
      Sleep(50);
    }
#else
    (void)target, (void)at, (void)invisible;
#endif
    return false;
  }
  void expectCanaryIntact() {
    EXPECT_TRUE(fs::exists(FsPath(outside_ + "/canary.json")));
    EXPECT_EQ(ReadAll(outside_ + "/canary.json"), "{\"secret\":1}");
  }

  testing::TempDir tmp_;
  std::string root_, outside_;
  bool invisible_ = false;  // Wine shows a host link to a file as the file itself
};

TEST_F(CarefulTest, PlainFilesAreReadListedRenamedAndRemoved) {
  auto r = CarefulRead(root_, "spool/errors/a.json", 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"a\":1}");
  auto st = CarefulStat(root_, "spool/errors/a.json");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 7);
  {
    auto f = CarefulFile::Open(root_, "spool/errors/a.json");
    ASSERT_TRUE(f) << f.error().message();
    char buf[8] = {};
    ASSERT_TRUE(f->ReadExactly(1, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "\"a\":");
    EXPECT_FALSE(f->ReadExactly(5, buf, 4)) << "a short read is an error";
    EXPECT_EQ(f->ReadSome(5, buf, 8).value_or(99), 2u);
    EXPECT_EQ(f->ReadSome(7, buf, 8).value_or(99), 0u);
    EXPECT_EQ(f->Stat()->size, 7);
  }  // closed: Windows does not rename over an open file
  WriteAll(root_ + "/spool/errors/b.json", "x");
  fs::create_directories(FsPath(root_ + "/spool/errors/sub"));
  std::vector<std::string> folders;
  auto l = CarefulList(root_, "spool/errors", &folders);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 2u);  // the folder is left out
  EXPECT_EQ((*l)[0].name, "a.json");
  EXPECT_EQ((*l)[1].name, "b.json");
  EXPECT_EQ(folders, std::vector<std::string>{"sub"});
  ASSERT_TRUE(CarefulRename(root_, "spool/errors/b.json", "a.json"));
  EXPECT_EQ(ReadAll(root_ + "/spool/errors/a.json"), "x");
  ASSERT_TRUE(CarefulRemove(root_, "spool/errors/a.json"));
  EXPECT_FALSE(fs::exists(FsPath(root_ + "/spool/errors/a.json")));
  EXPECT_TRUE(CarefulRemove(root_, "spool/errors/a.json")) << "a missing file is no error";
  EXPECT_TRUE(CarefulRemove(root_, "spool/nothing/a.json")) << "nor a missing folder";
  auto missing = CarefulRead(root_, "spool/errors/a.json", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kMissing));
  EXPECT_FALSE(CarefulRead(root_, "spool/../../outside/canary.json", 100)) << "no way up";
}

TEST_F(CarefulTest, ReadsAreCappedAtTheByte) {
  WriteAll(root_ + "/spool/errors/big.json", std::string(1000, 'x'));
  EXPECT_TRUE(CarefulRead(root_, "spool/errors/big.json", 1000));
  auto r = CarefulRead(root_, "spool/errors/big.json", 999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTooLarge)) << r.error().message();
}

TEST_F(CarefulTest, ALinkedFileIsNeverFollowed) {
  if (!link(outside_ + "/canary.json", root_ + "/spool/errors/evil.json", false)) GTEST_SKIP() << "no symbolic links here";
  // Wine 8 presents a host link to a file as the file itself (no reparse attribute, the
  // handle opens the target): only the handle's final path, outside the folder it was
  // opened from, tells. Windows makes it a reparse point.
  auto r = CarefulRead(root_, "spool/errors/evil.json", 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotRegular)) << r.error().message();
  EXPECT_FALSE(CarefulStat(root_, "spool/errors/evil.json"));
  EXPECT_FALSE(CarefulFile::Open(root_, "spool/errors/evil.json"));
  auto l = CarefulList(root_, "spool/errors");
  ASSERT_TRUE(l);
  if (!invisible_) {
    ASSERT_EQ(l->size(), 1u) << "the link is not listed";
  }
  auto rm = CarefulRemove(root_, "spool/errors/evil.json");
  EXPECT_FALSE(rm);
  EXPECT_FALSE(CarefulRename(root_, "spool/errors/evil.json", "x.json"));
  // A link as the rename target is refused too (it would be replaced, never written through).
  EXPECT_FALSE(CarefulRename(root_, "spool/errors/a.json", "evil.json"));
  expectCanaryIntact();
}

TEST_F(CarefulTest, ALinkedFolderOnTheWayIsNeverEntered) {
  fs::remove_all(FsPath(root_ + "/spool/errors"));
  if (!link(outside_, root_ + "/spool/errors", true)) GTEST_SKIP() << "no symbolic links here";
  std::vector<std::string> folders;
  ASSERT_TRUE(CarefulList(root_, "spool", &folders));
  EXPECT_TRUE(folders.empty()) << "a linked folder is no folder to walk into";
  EXPECT_FALSE(CarefulFile::Open(root_, "spool/errors/canary.json"));
  EXPECT_FALSE(CarefulRead(root_, "spool/errors/canary.json", 1 << 20));
  EXPECT_FALSE(CarefulStat(root_, "spool/errors/canary.json"));
  EXPECT_FALSE(CarefulList(root_, "spool/errors"));
  EXPECT_FALSE(CarefulRemove(root_, "spool/errors/canary.json"));
  EXPECT_FALSE(CarefulRename(root_, "spool/errors/canary.json", "moved.json"));
  expectCanaryIntact();
  EXPECT_FALSE(fs::exists(FsPath(outside_ + "/moved.json")));
}

// A folder swapped for a link while held: what follows is done in the folder that was
// checked (POSIX: relative to its descriptor), or the swap itself is refused (Windows holds
// it without delete sharing); never through the link.
TEST_F(CarefulTest, AFolderSwappedWhileHeldIsNeverFollowed) {
  WriteAll(outside_ + "/a.json", "{\"outside\":1}");
  auto dir = CarefulDir::Open(root_, "spool/errors");
  ASSERT_TRUE(dir) << dir.error().message();
  std::error_code ec;
  fs::rename(FsPath(root_ + "/spool/errors"), FsPath(root_ + "/spool/moved"), ec);
  const bool swapped = !ec && link(outside_, root_ + "/spool/errors", true);
  auto r = dir->Read("a.json", 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "{\"a\":1}");
  ASSERT_TRUE(dir->Rename("a.json", "b.json"));
  ASSERT_TRUE(dir->Remove("b.json"));
  EXPECT_EQ(ReadAll(outside_ + "/a.json"), "{\"outside\":1}");
  EXPECT_FALSE(fs::exists(FsPath(outside_ + "/b.json")));
  expectCanaryIntact();
  if (swapped) {
    EXPECT_FALSE(fs::exists(FsPath(root_ + "/spool/moved/a.json")));
    // Opened afresh, the link in its place is refused.
    EXPECT_FALSE(CarefulDir::Open(root_, "spool/errors"));
  } else {
    EXPECT_FALSE(fs::exists(FsPath(root_ + "/spool/errors/a.json")));
  }
}

#if !defined(_WIN32)
// The folders users write, as another account sees them: it adds its own entries, but
// cannot delete or rename the keep file or another account's record (the sticky bit).
TEST_F(CarefulTest, AnotherAccountAddsToASharedFolderButRemovesNothingOfOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const std::string folder = root_ + "/spool/pending";
  ASSERT_TRUE(OpenToUsers(folder, root_));
  ASSERT_TRUE(OpenToUsers(folder, root_)) << "again over what is there";
  WriteAll(folder + "/root-record.json", "{}");
  // Parents the other account must pass through.
  fs::permissions(FsPath(tmp_.path()), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(FsPath(root_), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(FsPath(root_ + "/spool"), fs::perms::others_exec, fs::perm_options::add);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each failed expectation is one bit of the exit code.
    int bad = 0;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    if (::unlink((folder + "/" + kKeepName).c_str()) == 0 || errno != EPERM) bad |= 1;
    if (::rename((folder + "/" + kKeepName).c_str(), (folder + "/moved").c_str()) == 0) bad |= 2;
    if (::unlink((folder + "/root-record.json").c_str()) == 0) bad |= 4;
    if (::rename((folder + "/root-record.json").c_str(), (folder + "/x.json").c_str()) == 0) bad |= 8;
    std::FILE* mine = std::fopen((folder + "/mine.json").c_str(), "w");
    if (mine == nullptr) bad |= 16;
    if (mine != nullptr) std::fclose(mine);
    if (::unlink((folder + "/mine.json").c_str()) != 0) bad |= 32;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): keep-delete 1, keep-rename 2, other-delete 4, "
                                       "other-rename 8, own-create 16, own-delete 32; 100: could not change user";
  EXPECT_TRUE(fs::exists(FsPath(folder + "/" + kKeepName)));
  EXPECT_TRUE(fs::exists(FsPath(folder + "/root-record.json")));
  auto l = CarefulList(root_, "spool/pending");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 1u) << "the keep file is never listed";
}
#endif

TEST_F(CarefulTest, PrivateDirIsMadeAndALinkInItsPlaceRefused) {
  ASSERT_TRUE(MakePrivateDir(root_ + "/helper"));
  EXPECT_TRUE(MakePrivateDir(root_ + "/helper")) << "an existing one is fixed, not an error";
  EXPECT_TRUE(fs::is_directory(FsPath(root_ + "/helper")));
  if (link(outside_, root_ + "/linked", true)) {
    EXPECT_FALSE(MakePrivateDir(root_ + "/linked"));
  }
#if !defined(_WIN32)
  auto perms = fs::status(FsPath(root_ + "/helper")).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
#else
  // Protected (nothing inherited from the data folder), SYSTEM and Administrators only.
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = fs::path(FsPath(root_ + "/helper")).wstring();
  ASSERT_EQ(GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* sddl = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl,
                                                                   nullptr));
  std::wstring text = sddl;
  LocalFree(sddl);
  LocalFree(sd);
  // Wine keeps access lists in extended attributes, which this file system may not hold:
  // it then reports a default list whatever was set.
  bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (wine && text.rfind(L"D:P", 0) != 0) GTEST_SKIP() << "Wine did not keep the access list here";
  EXPECT_EQ(text.rfind(L"D:P", 0), 0u) << fs::path(text).string();
  EXPECT_NE(text.find(L";;;SY)"), std::wstring::npos) << fs::path(text).string();
  EXPECT_NE(text.find(L";;;BA)"), std::wstring::npos) << fs::path(text).string();
  EXPECT_EQ(text.find(L";;;BU)"), std::wstring::npos) << fs::path(text).string();
  EXPECT_EQ(text.find(L";;;WD)"), std::wstring::npos) << fs::path(text).string();
#endif
}

}  // namespace
}  // namespace quorvane::platform
