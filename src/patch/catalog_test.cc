#include "patch/catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/patch_fixtures.h"
#include "support/temp_dir.h"

namespace {

using patch_testing::Capture;

// The system directory is a temporary one, given as the POSIX layer takes it.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("KELVANE_SYSTEM_DIR");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    setenv("KELVANE_SYSTEM_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_old_) setenv("KELVANE_SYSTEM_DIR", old_.c_str(), 1);
    else unsetenv("KELVANE_SYSTEM_DIR");
  }
  std::string CatalogFile() const { return dir_ / "orvpatches.hive"; }
  // The catalog path as the program names it: the host directory seen as a
  // Windows path.
  std::string CatalogPath() const {
    std::string path = CatalogFile();
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }

  TempDir dir_;
  bool had_old_ = false;
  std::string old_;
};

TEST_F(CatalogTest, FirstProductMakesTheFile) {
  Capture capture;
  UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
  EXPECT_EQ(capture.Log(), "Updating global catalog: " + CatalogPath() + "\n");
  EXPECT_EQ(ReadFile(CatalogFile()), "Orv Server=C:\\Prod\\.manifest.hive\n");
}

TEST_F(CatalogTest, OtherProductsStay) {
  WriteFile(CatalogFile(), "Alpha=C:\\A\\.manifest.hive\nBeta = D:\\B\\m.hive\n");
  Capture capture;
  UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
  // In the hive's child order: the newest of a storage block comes first.
  EXPECT_EQ(ReadFile(CatalogFile()),
            "Alpha=C:\\A\\.manifest.hive\n"
            "Orv Server=C:\\Prod\\.manifest.hive\n"
            "Beta=D:\\B\\m.hive\n");
}

TEST_F(CatalogTest, KnownProductGetsTheNewPath) {
  WriteFile(CatalogFile(), "Alpha=C:\\A\\.manifest.hive\nOrv Server=C:\\Old\\.manifest.hive\n");
  Capture capture;
  UpdateGlobalCatalog("Orv Server", "E:\\New\\.manifest.hive");
  EXPECT_EQ(ReadFile(CatalogFile()), "Alpha=C:\\A\\.manifest.hive\nOrv Server=E:\\New\\.manifest.hive\n");
}

TEST_F(CatalogTest, ProductNameIsTakenWhole) {
  Capture capture;
  UpdateGlobalCatalog("Orv/Server 7", "C:\\Prod\\.manifest.hive");
  EXPECT_EQ(ReadFile(CatalogFile()), "Orv/Server 7=C:\\Prod\\.manifest.hive\n");
}

// Rewriting what was read before the faulty line would lose every entry
// after it: the file is left as it is.
TEST_F(CatalogTest, FaultyCatalogIsLeftUnchanged) {
  const std::string text = "Alpha=C:\\A\\.manifest.hive\n..Broken=1\nBeta=D:\\B\\m.hive\n";
  WriteFile(CatalogFile(), text);
  Capture capture;
  UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
  EXPECT_EQ(ReadFile(CatalogFile()), text);
  EXPECT_EQ(capture.Log(), "Updating global catalog: " + CatalogPath() + "\n" + "Global catalog " + CatalogPath() +
                               " is faulty at line 2; it is left unchanged.\n");
}

TEST_F(CatalogTest, UnreadableCatalogIsLeftUnchanged) {
  const std::string text = "Alpha=C:\\A\\.manifest.hive\n";
  WriteFile(CatalogFile(), text);
  ScopedFakePlatform fake;
  fake->fail_open.insert(CatalogPath());
  Capture capture;
  UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
  EXPECT_EQ(ReadFile(CatalogFile()), text);
  EXPECT_EQ(capture.Log(), "Updating global catalog: " + CatalogPath() + "\n" + "Global catalog " + CatalogPath() +
                               " cannot be read; it is left unchanged.\n");
}

// Runs on other installations share the system directory: what another one
// is writing beside the catalog is not this run's to take or remove.
TEST_F(CatalogTest, AnotherRunsTemporaryIsLeftAlone) {
  WriteFile(dir_ / "orvpatches.hive.tmp", "Beta=D:\\B\\m.hive\n");
  Capture capture;
  UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
  EXPECT_EQ(ReadFile(CatalogFile()), "Orv Server=C:\\Prod\\.manifest.hive\n");
  EXPECT_EQ(ReadFile(dir_ / "orvpatches.hive.tmp"), "Beta=D:\\B\\m.hive\n");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"orvpatches.hive", "orvpatches.hive.tmp"}));
}

TEST_F(CatalogTest, UnwritableCatalogDirectoryChangesNothing) {
  ScopedFakePlatform fake;
  fake->system_directory = (dir_ / "missing").c_str();
  Capture capture;
  UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  EXPECT_EQ(capture.Log().rfind("Updating global catalog: ", 0), 0u);
}

// No system directory: nothing is read or written anywhere else, such as
// the current directory.
TEST_F(CatalogTest, NoSystemDirectoryTouchesNothing) {
  ScopedFakePlatform fake;
  fake->system_directory = std::string(300, 'x');  // longer than the buffer: the lookup fails
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ / "cwd");
  std::filesystem::current_path(dir_ / "cwd");
  Capture capture;
  UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(capture.Log(), "Updating global catalog: \n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "cwd"));
}

// Another run's change of the catalog is waited for (on the platform's
// clock): the entry is written once its lock is let go, and the catalog is
// left alone when it is held for a minute, the log saying by whom.
TEST_F(CatalogTest, AnUpdateWaitsForAnotherRunsLock) {
  WriteFile(CatalogFile(), "Alpha=C:\\A\\.manifest.hive\n");
  for (bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "let go after a while" : "held for good");
    ScopedFakePlatform fake;
    fake->lock_files_held_elsewhere[CatalogPath() + ".lock"] = "4242";
    fake->on_sleep = [&](uint32_t) {
      if (let_go && fake->now_ms >= 2000) fake->lock_files_held_elsewhere.clear();
    };
    Capture capture;
    UpdateGlobalCatalog("Orv Server", "C:\\Prod\\.manifest.hive");
    if (let_go) {
      EXPECT_EQ(ReadFile(CatalogFile()), "Alpha=C:\\A\\.manifest.hive\nOrv Server=C:\\Prod\\.manifest.hive\n");
      EXPECT_EQ(capture.Log(), "Updating global catalog: " + CatalogPath() + "\n");
      EXPECT_LT(fake->now_ms, 3000u);
      EXPECT_FALSE(std::filesystem::exists(CatalogFile() + ".lock")) << "let go, and gone";
      WriteFile(CatalogFile(), "Alpha=C:\\A\\.manifest.hive\n");
    } else {
      EXPECT_EQ(ReadFile(CatalogFile()), "Alpha=C:\\A\\.manifest.hive\n");
      EXPECT_EQ(capture.Log(), "Updating global catalog: " + CatalogPath() + "\nGlobal catalog " + CatalogPath() +
                                   " is locked by another run (process 4242); it is left unchanged.\n");
      EXPECT_GE(fake->now_ms, static_cast<uint64_t>(kCatalogLockWaitMs));
    }
    EXPECT_EQ(fake->open_handles, 0);
  }
}

// One entry set or taken away, the others as read; a catalog left with no
// entry is removed only when asked, and one that cannot be read to its end
// is not written.
TEST_F(CatalogTest, AnEntryIsWrittenAloneAndAnEmptiedCatalogGoesOnlyWhenAsked) {
  std::string error;
  WriteFile(CatalogFile(), "Alpha=C:\\A\\.manifest.hive\nOrv Server=C:\\Old\\.manifest.hive\n");
  ASSERT_TRUE(CatalogEntryWrite(CatalogPath(), "Orv Server", false, "", true, &error)) << error;
  EXPECT_EQ(ReadFile(CatalogFile()), "Alpha=C:\\A\\.manifest.hive\n");
  ASSERT_TRUE(CatalogEntryWrite(CatalogPath(), "Alpha", false, "", false, &error)) << error;
  EXPECT_EQ(ReadFile(CatalogFile()), "");
  ASSERT_TRUE(CatalogEntryWrite(CatalogPath(), "Orv Server", true, "E:\\New\\.manifest.hive", true, &error)) << error;
  EXPECT_EQ(ReadFile(CatalogFile()), "Orv Server=E:\\New\\.manifest.hive\n");
  ASSERT_TRUE(CatalogEntryWrite(CatalogPath(), "Orv Server", false, "", true, &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(CatalogFile()));
  std::string value;
  bool exists = true;
  EXPECT_EQ(CatalogEntryRead(CatalogPath(), "Orv Server", &value, &exists, &error), 0);
  EXPECT_FALSE(exists);
  const std::string faulty = "Alpha=C:\\A\\.manifest.hive\n..Broken=1\n";
  WriteFile(CatalogFile(), faulty);
  EXPECT_EQ(CatalogEntryRead(CatalogPath(), "Alpha", &value, &exists, &error), -1);
  EXPECT_FALSE(CatalogEntryWrite(CatalogPath(), "Orv Server", true, "X", false, &error));
  EXPECT_NE(error.find("is faulty at line 2"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(CatalogFile()), faulty);
}

}  // namespace
