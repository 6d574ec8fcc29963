// The permission bits of archived files: recorded by the writer in the high
// half of the flags, given back by the reader and by ArchiveExtractFile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "support/archive_fixture.h"
#include "support/files.h"

namespace {

using archive_fixture::ArchiveTest;
using archive_fixture::Layout;
using archive_fixture::ParseLayout;
using archive_fixture::SetU32;
using archive_fixture::Text;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 077777;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

class ArchiveModeTest : public ArchiveTest {
 protected:
  // An archive of one file with the given mode; its bytes.
  std::string ArchiveOfOne(mode_t mode, const std::string& data = Text(900, 1)) {
    std::string source = Source("source", data);
    EXPECT_EQ(chmod(source.c_str(), mode), 0);
    Archive* archive = Create("one.bak");
    int error = -1;
    EXPECT_GT(ArchiveAddFile(archive, source.c_str(), "bin\\tool", 0, 1, &error), 0);
    EXPECT_EQ(error, 0);
    Close(archive);
    return ReadBytes(Path("one.bak"));
  }

  // Where the flags of the only entry lie, named "bin\tool".
  static size_t FlagsOffset(const Layout& layout) { return layout.data_end + 4 + 4 + 8 + 12; }

  // Extracts the only entry of the archive at name to out; 1 on success.
  int ExtractOnly(const std::string& name, const std::string& out, uint32_t* mode, bool* has_mode) {
    int error = -1;
    Archive* archive = ArchiveOpenForReading(Path(name).c_str(), 0, &error);
    EXPECT_NE(archive, nullptr);
    if (!archive) return 0;
    *has_mode = ArchiveEntryMode(ArchiveEntryAt(archive, 0), mode);
    int ok = ArchiveExtractFile(archive, 0, out.c_str(), &error);
    if (ok) {
      EXPECT_EQ(error, 0);
    }
    ArchiveClose(archive, 0, &error);
    return ok;
  }
};

// Each mode is recorded in bits 16 to 24 with the mode flag beside the
// other flags, and the extracted file has it whatever the umask.
TEST_F(ArchiveModeTest, PermissionBitsAreRecordedAndRestored) {
  Umask mask(077);
  for (mode_t mode : {0755, 0644, 0600, 0444, 0700, 0751, 0400}) {
    SCOPED_TRACE(mode);
    std::string bytes = ArchiveOfOne(mode);
    Layout layout = ParseLayout(bytes, 1);
    ASSERT_EQ(layout.records.size(), 1u);
    EXPECT_EQ(layout.records[0].flags, kArchiveFlagMode | uint32_t{mode} << 16);
    uint32_t recorded = 0;
    bool has_mode = false;
    std::string out = Path("out-" + std::to_string(mode));
    ASSERT_EQ(ExtractOnly("one.bak", out, &recorded, &has_mode), 1);
    EXPECT_TRUE(has_mode);
    EXPECT_EQ(recorded, mode);
    EXPECT_EQ(ModeOf(out), mode);
    EXPECT_EQ(ReadBytes(out), Text(900, 1));
  }
}

// A restore by an administrator must not make a setuid program of a file
// that someone else marked so: only the permission bits are kept.
TEST_F(ArchiveModeTest, SetuidSetgidAndStickyAreNeitherRecordedNorRestored) {
  const struct {
    mode_t source, kept;
  } cases[] = {{04755, 0755}, {02750, 0750}, {01777, 0777}, {06711, 0711}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Layout layout = ParseLayout(ArchiveOfOne(c.source), 1);
    ASSERT_EQ(layout.records.size(), 1u);
    EXPECT_EQ(layout.records[0].flags, kArchiveFlagMode | uint32_t{c.kept} << 16);
  }

  // An archive made elsewhere that claims the bits anyway gives them not.
  std::string bytes = ArchiveOfOne(0755);
  Layout layout = ParseLayout(bytes, 1);
  SetU32(&bytes, FlagsOffset(layout), kArchiveFlagMode | 07755u << 16);
  WriteBytes(Path("claims.bak"), bytes);
  uint32_t mode = 0;
  bool has_mode = false;
  ASSERT_EQ(ExtractOnly("claims.bak", Path("claimed"), &mode, &has_mode), 1);
  EXPECT_EQ(mode, 0755u);
  EXPECT_EQ(ModeOf(Path("claimed")), 0755);
}

// An archive written before modes were kept: its flags hold none, and every
// file extracts as 0644, whatever the umask and whatever the mode of a
// file it replaces. Mode bits without the mode flag do not count either.
TEST_F(ArchiveModeTest, EntryWithoutModeExtractsWithTheDefault) {
  Umask mask(077);
  std::string bytes = ArchiveOfOne(0700);
  Layout layout = ParseLayout(bytes, 1);
  for (uint32_t flags : {0u, 0755u << 16}) {
    SCOPED_TRACE(flags);
    SetU32(&bytes, FlagsOffset(layout), flags);
    WriteBytes(Path("old.bak"), bytes);
    std::string fresh = Path("fresh-" + std::to_string(flags));
    uint32_t mode = 0x5a5a;
    bool has_mode = true;
    ASSERT_EQ(ExtractOnly("old.bak", fresh, &mode, &has_mode), 1);
    EXPECT_FALSE(has_mode);
    EXPECT_EQ(mode, 0x5a5au) << "left as it was";
    EXPECT_EQ(ModeOf(fresh), 0644);

    std::string existing = Path("existing-" + std::to_string(flags));
    WriteBytes(existing, "older");
    ASSERT_EQ(chmod(existing.c_str(), 0750), 0);
    ASSERT_EQ(ExtractOnly("old.bak", existing, &mode, &has_mode), 1);
    EXPECT_EQ(ModeOf(existing), 0644);
    EXPECT_EQ(ReadBytes(existing), Text(900, 1));
  }
}

// The mode is set on the file once it is written, not before: an entry
// whose mode forbids writing still extracts.
TEST_F(ArchiveModeTest, ReadOnlyModeIsSetAfterTheData) {
  Umask mask(022);
  ArchiveOfOne(0444, "read only\n");
  uint32_t mode = 0;
  bool has_mode = false;
  std::string out = Path("ro");
  ASSERT_EQ(ExtractOnly("one.bak", out, &mode, &has_mode), 1);
  EXPECT_EQ(ReadBytes(out), "read only\n");
  EXPECT_EQ(ModeOf(out), 0444);
}

}  // namespace
