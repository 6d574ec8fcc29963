// The registry stand-in: a hive file named by KELVANE_REGISTRY.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "support/registry_file.h"

namespace {

// Writes small hive texts and checks what the registry calls make of them: parsing, name lookup,
// enumeration order, buffer sizes and error codes. Open, Subkeys and Query wrap the raw calls, so
// that a test compares plain strings and lists. A call on kRegistryLocalMachine reads the file
// afresh, so a test may write a new text and open again from the root, while keys opened earlier
// keep the old tree. Each test closes the keys it opened.
class PosixRegistryTest : public RegistryFileTest {
 protected:
  // A failed open is recorded and returns null, since RegistryOpen sets the key only on success.
  RegistryKey Open(const char* path, RegistryKey parent = kRegistryLocalMachine) {
    RegistryKey key = nullptr;
    EXPECT_EQ(platform_.RegistryOpen(parent, path, &key), 0) << path;
    return key;
  }
  // Asks for index 0, 1, 2 and so on until a call fails; only kErrorNoMoreItems is a proper end.
  std::vector<std::string> Subkeys(RegistryKey key) {
    std::vector<std::string> names;
    for (uint32_t index = 0;; ++index) {
      char name[256];
      // Set again in each round, because the call replaces it with the name's length: after "Mid"
      // it would be 3, too small for "Zeta".
      uint32_t length = sizeof name;
      long result = platform_.RegistryEnumKey(key, index, name, &length);
      if (result != 0) {
        EXPECT_EQ(result, static_cast<long>(kErrorNoMoreItems));
        break;
      }
      EXPECT_EQ(length, strlen(name));
      names.push_back(name);
    }
    return names;
  }
  // The REG_SZ text of a value, or "<error N>".
  std::string Query(RegistryKey key, const char* name) {
    char data[256];
    uint32_t type = 0;
    uint32_t size = sizeof data;
    long result = platform_.RegistryQueryValue(key, name, &type, reinterpret_cast<unsigned char*>(data), &size);
    // Type and size are checked only after a success; an error such as a missing value leaves them
    // unset.
    if (result != 0) return "<error " + std::to_string(result) + ">";
    EXPECT_EQ(type, kRegSz);
    // Unlike the length from RegistryEnumKey, this size counts the terminator.
    EXPECT_EQ(size, strlen(data) + 1);
    return data;
  }

  Platform& platform_ = RealPlatform();
};

// The number of dots is the depth, so "...Path" is a value of the depth 2 key above it. The Vendor
// lines mix blanks after dots, CRLF ends, an escaped '=' and unpaired quotes. The last lines name
// SOFTWARE, Example and Zeta again in another case, to reopen them.
const char kHive[] =
    "SOFTWARE\n"
    ".Example\n"
    "..Zeta\n"
    "...Path = \"C:\\Zeta\"\n"
    "..Alpha\n"
    "...Path=C:\\Alpha\n"
    "..Mid\n"
    ". Vendor\r\n"
    ". . @ = C:\\Default\r\n"
    "..Name = a=b=c \n"
    "..a\\=b = escaped\n"
    "..Quote = \"\n"
    "..Open = \"unclosed\n"
    "..Vendor = a value named as a key\n"
    "..Vendor\n"
    "...Deeper=yes\n"
    "Hardware\n"
    "software\n"
    ".EXAMPLE\n"
    "..zeta\n"
    "...More = added\n";

TEST_F(PosixRegistryTest, SubkeysEnumerateSortedByNameWithoutCase) {
  Write(kHive);
  RegistryKey example = Open("SOFTWARE\\Example");
  EXPECT_EQ(Subkeys(example), (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
  // The later "software" line reopens the first key, which keeps its spelling and is listed once.
  EXPECT_EQ(Subkeys(kRegistryLocalMachine), (std::vector<std::string>{"Hardware", "SOFTWARE"}));
  platform_.RegistryClose(example);
  // Upper-cased, as the registry compares: "_" sorts after letters, digits
  // before them, a lower-case name among the upper-case ones, a prefix first.
  Write("Keys\n.zeta\n._under\n.Beta\n.alpha\n.9\n.ALPHA2\n.[x\n");
  RegistryKey keys = Open("Keys");
  // '[' is 0x5B and '_' 0x5F, both above 'Z' (0x5A) but below 'a' (0x61), so lower-casing would
  // put them before "alpha".
  EXPECT_EQ(Subkeys(keys), (std::vector<std::string>{"9", "alpha", "ALPHA2", "Beta", "zeta", "[x", "_under"}));
  platform_.RegistryClose(keys);
}

TEST_F(PosixRegistryTest, NamesCompareWithoutCase) {
  Write(kHive);
  RegistryKey zeta = Open("software\\EXAMPLE\\zeta");
  EXPECT_EQ(Query(zeta, "PATH"), "C:\\Zeta");
  RegistryKey example = Open("sOfTwArE\\example");
  // The search starts at the open key and in the tree that key holds; the file is not read again.
  RegistryKey alpha = Open("ALPHA", example);
  EXPECT_EQ(Query(alpha, "path"), "C:\\Alpha");
  for (RegistryKey key : {zeta, example, alpha}) platform_.RegistryClose(key);
}

TEST_F(PosixRegistryTest, ValuesReadAsTheHiveReaderReadsThem) {
  Write(kHive);
  RegistryKey vendor = Open("SOFTWARE\\Vendor");
  EXPECT_EQ(Query(vendor, ""), "C:\\Default");  // "@" is the default value
  EXPECT_EQ(Query(vendor, nullptr), "C:\\Default");
  // The reader stores "@" under the empty name, so no value called "@" exists.
  EXPECT_EQ(Query(vendor, "@"), "<error 2>");
  EXPECT_EQ(Query(vendor, "Name"), "a=b=c ");  // trailing blanks of a value stay
  // The backslash keeps the '=' from splitting the line but stays part of the stored name.
  EXPECT_EQ(Query(vendor, "a\\=b"), "escaped");
  // The opening quote is removed first, so a lone quote leaves nothing for the closing one to
  // match.
  EXPECT_EQ(Query(vendor, "Quote"), "");
  EXPECT_EQ(Query(vendor, "Open"), "unclosed");
  // A key and a value may share a name, as in the registry.
  EXPECT_EQ(Query(vendor, "Vendor"), "a value named as a key");
  RegistryKey nested = Open("Vendor", vendor);
  EXPECT_EQ(Query(nested, "Deeper"), "yes");
  // A key named again is reopened and keeps its children.
  RegistryKey zeta = Open("SOFTWARE\\Example\\Zeta");
  EXPECT_EQ(Query(zeta, "More"), "added");
  for (RegistryKey key : {vendor, nested, zeta}) platform_.RegistryClose(key);
}

TEST_F(PosixRegistryTest, QuerySizesFollowTheRegistry) {
  Write(kHive);
  RegistryKey zeta = Open("SOFTWARE\\Example\\Zeta");
  uint32_t type = 0;
  uint32_t size = 0;
  // Null data asks for the size alone, so the 0 passed in does not matter.
  EXPECT_EQ(platform_.RegistryQueryValue(zeta, "Path", &type, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);  // C:\Zeta and its terminator
  unsigned char data[8];
  // One byte short: the call fails, but sets size to the 8 bytes needed.
  size = 7;
  EXPECT_EQ(platform_.RegistryQueryValue(zeta, "Path", &type, data, &size), static_cast<long>(kErrorMoreData));
  EXPECT_EQ(size, 8u);
  size = 8;
  EXPECT_EQ(platform_.RegistryQueryValue(zeta, "Path", &type, data, &size), 0);
  EXPECT_EQ(type, kRegSz);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "C:\\Zeta");
  EXPECT_EQ(platform_.RegistryQueryValue(zeta, "Missing", &type, data, &size), static_cast<long>(kErrorFileNotFound));
  platform_.RegistryClose(zeta);
}

TEST_F(PosixRegistryTest, EnumerationNeedsRoomForTheTerminator) {
  Write(kHive);
  RegistryKey example = Open("SOFTWARE\\Example");
  char name[8];
  uint32_t length = 5;  // "Alpha" needs 6
  EXPECT_EQ(platform_.RegistryEnumKey(example, 0, name, &length), static_cast<long>(kErrorMoreData));
  // The failed call left length as it was; RegistryEnumKey does not report the room needed.
  length = 6;
  EXPECT_EQ(platform_.RegistryEnumKey(example, 0, name, &length), 0);
  EXPECT_STREQ(name, "Alpha");
  EXPECT_EQ(length, 5u);
  // The index is checked before the room, so the 5 left in length does not turn this into
  // kErrorMoreData.
  EXPECT_EQ(platform_.RegistryEnumKey(example, 3, name, &length), static_cast<long>(kErrorNoMoreItems));
  platform_.RegistryClose(example);
}

TEST_F(PosixRegistryTest, KeyPathsWithEmptyNamesDoNotOpen) {
  Write(kHive);
  RegistryKey key = nullptr;
  EXPECT_EQ(platform_.RegistryOpen(kRegistryLocalMachine, "SOFTWARE\\\\Example", &key),
            static_cast<long>(kErrorFileNotFound));
  EXPECT_EQ(platform_.RegistryOpen(kRegistryLocalMachine, "\\SOFTWARE", &key), static_cast<long>(kErrorFileNotFound));
  EXPECT_EQ(platform_.RegistryOpen(kRegistryLocalMachine, "SOFTWARE\\Nothing", &key),
            static_cast<long>(kErrorFileNotFound));
  // After the last backslash the path is at its end, so the loop stops at Example without meeting
  // an empty name.
  RegistryKey trailing = Open("SOFTWARE\\Example\\");
  EXPECT_EQ(Subkeys(trailing).size(), 3u);
  platform_.RegistryClose(trailing);
  // An address that was never handed out as a key; it is looked up among the open keys, not
  // dereferenced.
  RegistryKey bogus = reinterpret_cast<RegistryKey>(&key);
  EXPECT_EQ(platform_.RegistryOpen(bogus, "SOFTWARE", &key), 6);
  EXPECT_EQ(Query(bogus, "x"), "<error 6>");
}

TEST_F(PosixRegistryTest, ADeepLineEndsTheReading) {
  // After Example at depth 1 the deepest line allowed is depth 2. Path fits, but being a value it
  // does not raise the limit, so Deep at depth 4 stops the reading and Later is never reached.
  Write("SOFTWARE\n.Example\n..Path=C:\\Kept\n....Deep=1\nLater\n");
  RegistryKey example = Open("SOFTWARE\\Example");
  EXPECT_EQ(Query(example, "Path"), "C:\\Kept");
  EXPECT_EQ(Subkeys(kRegistryLocalMachine), (std::vector<std::string>{"SOFTWARE"}));
  platform_.RegistryClose(example);
  // Nothing may be deeper than depth 0 before the first key line.
  Write(".Orphan\nSOFTWARE\n");
  EXPECT_TRUE(Subkeys(kRegistryLocalMachine).empty());
}

TEST_F(PosixRegistryTest, MissingFileIsAnEmptyRegistry) {
  // Without the file the tree holds just its root, which can be enumerated but has no subkeys.
  unlink(path_.c_str());
  RegistryKey key = nullptr;
  EXPECT_EQ(platform_.RegistryOpen(kRegistryLocalMachine, "SOFTWARE", &key), static_cast<long>(kErrorFileNotFound));
  EXPECT_TRUE(Subkeys(kRegistryLocalMachine).empty());
}

TEST_F(PosixRegistryTest, AnOpenKeyKeepsWhatWasReadWhenItWasOpened) {
  Write(kHive);
  RegistryKey example = Open("SOFTWARE\\Example");
  Write("SOFTWARE\n.Example\n..Other\n");
  // The old key shares ownership of the tree read at its opening, so the rewritten file does not
  // reach it.
  EXPECT_EQ(Subkeys(example), (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
  RegistryKey fresh = Open("SOFTWARE\\Example");
  EXPECT_EQ(Subkeys(fresh), (std::vector<std::string>{"Other"}));
  platform_.RegistryClose(example);
  platform_.RegistryClose(fresh);
}

}  // namespace

#endif
