// The reader of the version mark that kelvane carries in its file.
#include "common/version_mark.h"

#include <gtest/gtest.h>

#include <string>

#include "common/version.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

const std::string kPrefix = KELVANE_VERSION_MARK_PREFIX;

std::string Mark(const std::string& version) { return kPrefix + version + std::string(1, '\0'); }

// Filler that holds no part of a mark.
std::string Filler(size_t size) { return std::string(size, '\x01'); }

struct Read {
  std::string version;
  std::string why;
};

Read ReadBytesOf(const TempDir& dir, const std::string& bytes) {
  std::string path = dir / "program";
  WriteBytes(path, bytes);
  Read read;
  read.version = ReadVersionMark(path, &read.why);
  return read;
}

TEST(VersionMarkTest, FindsTheMarkAmongOtherBytes) {
  TempDir dir;
  Read read = ReadBytesOf(dir, Filler(1000) + Mark("1.2.3") + Filler(1000));
  EXPECT_EQ(read.version, "1.2.3");
}

TEST(VersionMarkTest, FindsAMarkThatStraddlesTwoPieces) {
  TempDir dir;
  // Every place where the prefix, the version or its NUL is cut by the end
  // of the first piece, and the mark just after it.
  const std::string mark = Mark("10.20.30~rc1");
  for (size_t cut = 0; cut <= mark.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes of the mark");
    Read read = ReadBytesOf(dir, Filler(kVersionMarkChunk - cut) + mark + Filler(100));
    EXPECT_EQ(read.version, "10.20.30~rc1");
  }
}

TEST(VersionMarkTest, FindsAMarkSeveralPiecesIn) {
  TempDir dir;
  Read read = ReadBytesOf(dir, Filler(5 * kVersionMarkChunk + 7) + Mark("2.0.0"));
  EXPECT_EQ(read.version, "2.0.0");
}

// A program that reads marks holds the bare prefix (the front end does).
TEST(VersionMarkTest, PassesOverABarePrefixToTheMarkAfterIt) {
  TempDir dir;
  Read read = ReadBytesOf(dir, kPrefix + std::string(1, '\0') + Filler(10) + Mark("0.9.1"));
  EXPECT_EQ(read.version, "0.9.1");
}

TEST(VersionMarkTest, PassesOverAPrefixInOtherText) {
  TempDir dir;
  Read read = ReadBytesOf(dir, kPrefix + "1.0 is the version\n" + Filler(10) + Mark("1.1"));
  EXPECT_EQ(read.version, "1.1");
}

TEST(VersionMarkTest, AVersionThatTheFileEndsInIsNoMark) {
  TempDir dir;
  Read read = ReadBytesOf(dir, Filler(10) + kPrefix + "1.2.3");
  EXPECT_EQ(read.version, "");
  EXPECT_EQ(read.why, (dir / "program") + " carries no version");
}

TEST(VersionMarkTest, AVersionOfTheLongestLengthIsAMarkAndALongerOneIsNot) {
  TempDir dir;
  std::string longest(kVersionMarkMaxLength, '7');
  EXPECT_EQ(ReadBytesOf(dir, Mark(longest)).version, longest);
  Read read = ReadBytesOf(dir, Mark(longest + "7"));
  EXPECT_EQ(read.version, "");
  EXPECT_EQ(read.why, (dir / "program") + " carries no version");
}

TEST(VersionMarkTest, AFileWithoutAMarkSaysSo) {
  TempDir dir;
  Read read = ReadBytesOf(dir, Filler(3 * kVersionMarkChunk));
  EXPECT_EQ(read.version, "");
  EXPECT_EQ(read.why, (dir / "program") + " carries no version");
  read = ReadBytesOf(dir, "");
  EXPECT_EQ(read.version, "");
  EXPECT_EQ(read.why, (dir / "program") + " carries no version");
}

TEST(VersionMarkTest, AFileThatCannotBeReadSaysWhy) {
  TempDir dir;
  std::string why;
  EXPECT_EQ(ReadVersionMark(dir / "missing", &why), "");
  EXPECT_EQ(why, "cannot read " + (dir / "missing") + ": No such file or directory");
}

TEST(VersionMarkTest, TheBuiltKelvaneCarriesTheProjectsVersion) {
  std::string why;
  EXPECT_EQ(ReadVersionMark(KELVANE_BINARY, &why), KELVANE_VERSION) << why;
}

// The front end holds the prefix to search for, not a mark of its own.
TEST(VersionMarkTest, TheBuiltFrontEndCarriesNoMark) {
  std::string why;
  EXPECT_EQ(ReadVersionMark(KELVANE_FRONTEND_BINARY, &why), "");
  EXPECT_EQ(why, std::string(KELVANE_FRONTEND_BINARY) + " carries no version");
}

}  // namespace
