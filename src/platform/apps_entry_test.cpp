/*
 * Takes one entry through its whole life on a system that keeps the list: written, read back,
 * rewritten with a new version, pointed at a package's uninstall command, rewritten again and
 * removed. The steps share one key and each builds on what the one before it stored, so their
 * order matters. Where no such list is kept, only the promise that writing succeeds and reading
 * finds nothing is checked.
 */
#include "platform/apps_entry.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace quorvane::platform {
namespace {

TEST(AppsEntry, WrittenReadBackAndRemoved) {
  if (!AppsEntriesKept()) {
    EXPECT_TRUE(WriteAppsEntry("x", {}));
    EXPECT_FALSE(ReadAppsEntry("x").value());
    GTEST_SKIP() << "this system keeps no list of installed programs";
  }
  const std::string key = testing::UniqueName("QuorvaneTest");
  AppsEntry e{.displayName = "Quorvane",
              .displayVersion = "1.2.3",
              .publisher = "Quorvane",
              .installLocation = "C:\\ProgramData\\Quorvane",
              .uninstallString = "\"C:\\ProgramData\\Quorvane\\bin\\quorvane.exe\" uninstall",
              .displayIcon = "C:\\ProgramData\\Quorvane\\bin\\quorvane.exe",
              .estimatedSizeKB = 123456};
  ASSERT_TRUE(WriteAppsEntry(key, e));
  auto got = ReadAppsEntry(key);
  // got alone says the read worked, *got that an entry exists; both must hold before the double
  // dereferences below.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->displayName, e.displayName);
  EXPECT_EQ((*got)->displayVersion, e.displayVersion);
  EXPECT_EQ((*got)->installLocation, e.installLocation);
  EXPECT_EQ((*got)->uninstallString, e.uninstallString);
  EXPECT_EQ((*got)->estimatedSizeKB, 123456u);
  // Rewriting changes the values in place.
  e.displayVersion = "1.2.4";
  ASSERT_TRUE(WriteAppsEntry(key, e));
  EXPECT_EQ(ReadAppsEntry(key).value()->displayVersion, "1.2.4");
  // Once the MSI pointed the entry's uninstall at the package, a rewrite keeps that.
  AppsEntry byPackage = e;
  byPackage.uninstallString = "MsiExec.exe /X{6B0F3C1E-5D2A-4C8E-9A47-2F61D3B8E915}";
  ASSERT_TRUE(WriteAppsEntry(key, byPackage));
  // e still holds the quorvane.exe command, so this write offers another uninstallString than the
  // stored one.
  e.displayVersion = "1.2.5";
  ASSERT_TRUE(WriteAppsEntry(key, e));
  EXPECT_EQ(ReadAppsEntry(key).value()->displayVersion, "1.2.5");
  EXPECT_EQ(ReadAppsEntry(key).value()->uninstallString, byPackage.uninstallString);
  ASSERT_TRUE(RemoveAppsEntry(key));
  EXPECT_FALSE(ReadAppsEntry(key).value());
  EXPECT_TRUE(RemoveAppsEntry(key)) << "nothing to remove is success";
}

}  // namespace
}  // namespace quorvane::platform
