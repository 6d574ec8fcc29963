#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "patch/catalog.h"
#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/patch_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename().string());
  return found;
}

// A writer killed before its rename leaves its temporary beside the catalog
// (of the catalog, or of a run's record): whoever holds the lock next takes
// it away, and only that: no other name, nothing that is not a regular
// file, nothing through a link; while another run holds the lock, nothing.
TEST(CatalogLeftoversTest, WhatAKilledWriterLeftBesideTheCatalogGoesWithTheNextHolderOfTheLock) {
  TempDir system, outside;
  ScopedFakePlatform fake;
  fake->system_directory = system.path();
  const std::string catalog = CatalogPath();
  const std::set<std::string> stale = {".orvpatches.hive.new-0a1b2c3d4e5f",
                                       ".orvpatches.hive.run-0123456789abcdef.new-zz09zz09zz09"};
  const std::set<std::string> kept = {
      "orvpatches.hive.tmp",
      ".orvpatches.hive.new-0a1b2c3d4e5",    // one short
      ".orvpatches.hive.new-0a1b2c3d4e5fa",  // one long
      ".orvpatches.hive.new-0a1b2c3d4e5_",   // not what the writer names
      ".other.hive.new-0a1b2c3d4e5f",        // another file's
      ".orvpatches.hive.run-0123456789abcdeg.new-0a1b2c3d4e5f",
      "orvpatches.hive.run-0123456789abcdef",  // a run's record itself
  };
  for (const std::string& name : stale) WriteFile(system / name, "Beta=D:\\B\\m.hive\n");
  for (const std::string& name : kept) WriteFile(system / name, "kept\n");
  fs::create_directory(system / ".orvpatches.hive.new-d1rd1rd1rd1r");
#ifndef _WIN32
  WriteFile(outside / "target", "not the catalog's\n");
  fs::create_symlink(outside / "target", system / ".orvpatches.hive.new-11nk11nk11nk");
#endif
  const std::set<std::string> all = Names(system.path());

  CatalogLock lock;
  std::string holder, error;
  fake->lock_files_held_elsewhere[catalog + ".lock"] = "4242";
  EXPECT_EQ(CatalogLockAcquire(catalog, 0, &lock, &holder, &error), 0);
  EXPECT_EQ(Names(system.path()), all) << "another run's writer may be at work";
  fake->lock_files_held_elsewhere.clear();

  patch_testing::Capture capture;
  UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
  std::set<std::string> after = all;
  for (const std::string& name : stale) after.erase(name);
  after.insert("orvpatches.hive");
  EXPECT_EQ(Names(system.path()), after);
  EXPECT_EQ(ReadFile(system / "orvpatches.hive"), "Orv Server=C:\\Prod\\.manifest.hive\n");
  for (const std::string& name : kept) EXPECT_EQ(ReadFile(system / name), "kept\n") << name;
#ifndef _WIN32
  EXPECT_EQ(ReadFile(outside / "target"), "not the catalog's\n");
#endif

  // The front end's and the recovery's changes take the same lock.
  for (const std::string& name : stale) WriteFile(system / name, "left\n");
  ASSERT_EQ(CatalogLockAcquire(catalog, 0, &lock, &holder, &error), 1) << error;
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(system / name)) << name;
  CatalogLockRelease(&lock);
  EXPECT_EQ(fake->open_handles, 0);
}

}  // namespace
