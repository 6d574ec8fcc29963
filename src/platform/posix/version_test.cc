// Version resources read by the POSIX platform from real PE files.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "hive/hive.h"
#include "layout/layout.h"
#include "platform/pe_testing.h"
#include "platform/platform.h"
#include "product/detect.h"
#include "product/product_testing.h"

namespace {

class PosixVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(files_.error, ""); }
  std::string Read(const std::string& path, const char* name, uint32_t capacity = 128) {
    std::vector<char> out(capacity + 1, 'x');
    if (!ReadVersionResourceString(path.c_str(), name, out.data(), capacity)) return "<none>";
    return out.data();
  }
  const pe_testing::PeFiles& files_ = pe_testing::PeFiles::Get();
};

TEST_F(PosixVersionTest, ReadsTheStringOfTheFirstTranslation) {
  for (const std::string& path : {files_.pe32_plus, files_.pe32}) {
    EXPECT_EQ(Read(path, "ProductVersion"), "7.1.0.3") << path;
    EXPECT_EQ(Read(path, "CompanyName"), "B\xc3\xbc" "cher & S\xc3\xb6hne");  // 8-bit text out
    EXPECT_EQ(Read(path, "FileDescription"), "<none>");                      // empty
    EXPECT_EQ(Read(path, "LegalCopyright"), "<none>");
    EXPECT_EQ(Read(path, "Comments"), std::string(127, 'c'));
    EXPECT_EQ(Read(path, "ProductVersion", 4), "7.1");
  }
}

TEST_F(PosixVersionTest, FilesWithoutAResource) {
  pe_testing::WriteBytes(files_.dir + "/text.exe", "MZ but nothing else\n");
  for (const std::string& path :
       {files_.no_resource, files_.dir + "/missing.exe", files_.dir + "/text.exe", files_.dir}) {
    EXPECT_EQ(RealPlatform().VersionInfoSize(path.c_str()), 0u) << path;
    EXPECT_EQ(Read(path, "ProductVersion"), "<none>") << path;
  }
}

TEST_F(PosixVersionTest, BlockOperationsCheckWhatTheyAreGiven) {
  Platform& platform = RealPlatform();
  uint32_t size = platform.VersionInfoSize(files_.pe32.c_str());
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  EXPECT_FALSE(platform.VersionInfoRead(files_.pe32.c_str(), size - 1, block.data()));
  ASSERT_TRUE(platform.VersionInfoRead(files_.pe32.c_str(), size, block.data()));
  void* item = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(platform.VersionInfoQuery(block.data(), "\\StringFileInfo\\040704e4\\CompanyName", &item, &length));
  // The length counts the terminator, as the ANSI call's does.
  EXPECT_EQ(length, strlen(static_cast<char*>(item)) + 1);
  void* first = item;
  ASSERT_TRUE(platform.VersionInfoQuery(block.data(), "\\StringFileInfo\\040704e4\\ProductVersion", &item, &length));
  EXPECT_STREQ(static_cast<char*>(first), "B\xc3\xbc" "cher & S\xc3\xb6hne");  // still valid
  EXPECT_GE(static_cast<unsigned char*>(item), block.data());
  EXPECT_LE(static_cast<unsigned char*>(item) + length, block.data() + block.size());
  std::vector<unsigned char> foreign(size, 0);
  EXPECT_FALSE(platform.VersionInfoQuery(foreign.data(), "\\", &item, &length));
}

TEST_F(PosixVersionTest, ATruncatedCopyReadsCleanlyAtEveryLength) {
  const std::string bytes = pe_testing::ReadBytes(files_.pe32);
  const std::string cut = files_.dir + "/cut.exe";
  pe_testing::WriteBytes(cut, bytes);
  // From the whole file down to nothing, cut in place.
  size_t last_found = 0;
  for (size_t length = bytes.size() + 1; length-- > 0;) {
    ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(length)), 0);
    std::string version = Read(cut, "ProductVersion");
    if (version != "<none>") {
      EXPECT_EQ(version, "7.1.0.3") << length;
      EXPECT_TRUE(last_found == 0 || last_found == length + 1) << "lost at " << length + 1 << ", found at " << length;
      last_found = length;
    }
  }
  EXPECT_GT(last_found, 0u);
}

TEST_F(PosixVersionTest, VerifyProductVersionReadsTheExecutable) {
  product_testing::Captured captured;
  Hive spec;
  HiveCreate(&spec);
  HiveSetString(spec, nullptr, "pe32plus.exe", "%s", kSpecVersionFile);
  HiveSetString(spec, nullptr, "7.1.*", "%s", kSpecVersionMatch);
  EXPECT_EQ(VerifyProductVersion(spec, files_.dir.c_str()), 1);
  EXPECT_EQ(captured.Log(), "Checking ProductVersion resource of EXE file: " + files_.dir +
                                "\\pe32plus.exe\nChecking for version: 7.1.*\nGot product version : 7.1.0.3\n");
  HiveSetString(spec, nullptr, "9.9.*", "%s", kSpecVersionMatch);
  EXPECT_EQ(VerifyProductVersion(spec, files_.dir.c_str()), 0);
  HiveFree(spec);
}

}  // namespace

#endif
