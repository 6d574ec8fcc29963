#include "platform/posix/pe_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifndef _WIN32
#include "support/files.h"
#include "support/pe_files.h"
#endif

namespace {

#ifndef _WIN32

struct Memory {
  const std::string* bytes;
  size_t length;  // the file is cut here
};

bool ReadMemory(void* context, uint64_t offset, void* buffer, uint32_t size) {
  Memory* memory = static_cast<Memory*>(context);
  if (offset > memory->length || size > memory->length - offset) return false;
  memcpy(buffer, memory->bytes->data() + offset, size);
  return true;
}

struct Lookup {
  bool found = false;
  std::string text;
};

// What the version-resource operations would hand out for a sub-block of
// the file's first `length` bytes; every item found must lie in its block.
Lookup Find(const std::string& bytes, size_t length, const char* sub_block) {
  Lookup lookup;
  Memory memory = {&bytes, length};
  PeSource source = {ReadMemory, &memory};
  uint64_t offset;
  uint32_t size;
  if (!PeFindVersionResource(source, &offset, &size)) return lookup;
  EXPECT_LE(offset + size, length);
  EXPECT_LE(size, kPeVersionResourceMax);
  const unsigned char* block = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  VersionBlockItem item;
  if (!VersionBlockFind(block, size, sub_block, &item)) return lookup;
  EXPECT_LE(item.offset, size);
  EXPECT_LE(item.bytes, size - item.offset);
  lookup.found = true;
  if (item.text) {
    std::string out(item.bytes / 2 * 3 + 1, '\0');
    uint32_t written = VersionTextToUtf8(block + item.offset, item.bytes, out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_LT(written, out.size());
    lookup.text = out.substr(0, written);
  } else {
    lookup.text.assign(reinterpret_cast<const char*>(block + item.offset), item.bytes);
  }
  return lookup;
}

class PeResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const pe_testing::PeFiles& files = pe_testing::PeFiles::Get();
    ASSERT_EQ(files.error, "");
    pe32_plus_ = ReadBytes(files.pe32_plus);
    pe32_ = ReadBytes(files.pe32);
    plain_ = ReadBytes(files.no_resource);
  }
  std::string pe32_plus_, pe32_, plain_;
};

TEST_F(PeResourceTest, ReadsStringsAndTheTranslationFromBothFormats) {
  for (const std::string* bytes : {&pe32_plus_, &pe32_}) {
    EXPECT_EQ(Find(*bytes, bytes->size(), "\\StringFileInfo\\040704e4\\ProductVersion").text, "7.1.0.3");
    EXPECT_EQ(Find(*bytes, bytes->size(), "\\StringFileInfo\\040904b0\\ProductVersion").text, "9.9.9.9");
    // UTF-16 in the file, UTF-8 out.
    EXPECT_EQ(Find(*bytes, bytes->size(), "\\StringFileInfo\\040704e4\\CompanyName").text,
              "B\xc3\xbc" "cher & S\xc3\xb6hne");
    EXPECT_EQ(Find(*bytes, bytes->size(), "\\stringfileinfo\\040704E4\\productversion").text, "7.1.0.3");
    Lookup translation = Find(*bytes, bytes->size(), "\\VarFileInfo\\Translation");
    EXPECT_EQ(translation.text, std::string("\x07\x04\xe4\x04\x09\x04\xb0\x04", 8));
    EXPECT_FALSE(Find(*bytes, bytes->size(), "\\StringFileInfo\\040704e4\\Missing").found);
    EXPECT_FALSE(Find(*bytes, bytes->size(), "\\StringFileInfo\\04070000\\ProductVersion").found);
    // The root's own value is the fixed file information.
    EXPECT_EQ(Find(*bytes, bytes->size(), "\\").text.substr(0, 4), std::string("\xbd\x04\xef\xfe", 4));
  }
  EXPECT_FALSE(Find(plain_, plain_.size(), "\\").found);
}

TEST_F(PeResourceTest, ATruncatedFileIsReadCleanlyAtEveryLength) {
  for (const std::string* bytes : {&pe32_plus_, &pe32_}) {
    size_t first_found = 0;
    for (size_t length = 0; length <= bytes->size(); ++length) {
      Lookup lookup = Find(*bytes, length, "\\StringFileInfo\\040704e4\\ProductVersion");
      if (lookup.found) {
        EXPECT_EQ(lookup.text, "7.1.0.3") << length;
        if (!first_found) first_found = length;
      } else {
        // Once the whole resource is there, it stays found.
        EXPECT_EQ(first_found, 0u) << length;
      }
    }
    EXPECT_GT(first_found, 0u);
  }
}

uint32_t Le32At(const std::string& bytes, size_t at) {
  uint32_t value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

void SetLe32At(std::string* bytes, size_t at, uint32_t value) { memcpy(bytes->data() + at, &value, sizeof value); }

// Where the headers of a PE32+ image keep the size of the resource
// directory and the raw size of the .rsrc section.
void ResourceSizeFields(const std::string& bytes, size_t* directory_size, size_t* section_raw_size) {
  size_t pe = Le32At(bytes, 0x3c);
  size_t optional = pe + 24;
  *directory_size = optional + 112 + 2 * 8 + 4;
  size_t sections = optional + (Le32At(bytes, pe + 20) & 0xffff);
  size_t count = Le32At(bytes, pe + 6) & 0xffff;
  *section_raw_size = 0;
  for (size_t i = 0; i < count; ++i)
    if (bytes.compare(sections + 40 * i, 6, ".rsrc\0", 6) == 0) *section_raw_size = sections + 40 * i + 16;
  ASSERT_NE(*section_raw_size, 0u);
}

TEST_F(PeResourceTest, StructuresMustLieWithinTheirDirectoryAndSection) {
  // The file goes on after the resource section, so only the headers' sizes
  // can tell that a structure reaches past its place.
  const char* sub_block = "\\StringFileInfo\\040704e4\\ProductVersion";
  ASSERT_TRUE(Find(pe32_plus_, pe32_plus_.size(), sub_block).found);
  size_t directory_size, section_raw_size;
  ResourceSizeFields(pe32_plus_, &directory_size, &section_raw_size);
  ASSERT_GE(Le32At(pe32_plus_, directory_size), 0x58u);

  // A directory said to end before the data entry of the version resource.
  std::string damaged = pe32_plus_;
  SetLe32At(&damaged, directory_size, 0x50);
  EXPECT_FALSE(Find(damaged, damaged.size(), sub_block).found);

  // A section whose raw data ends inside the version resource.
  damaged = pe32_plus_;
  SetLe32At(&damaged, section_raw_size, 0x60);
  EXPECT_FALSE(Find(damaged, damaged.size(), sub_block).found);
}

TEST_F(PeResourceTest, DamagedBytesNeverLeadOutsideTheFile) {
  // Every byte of the headers and the resource section, set to values that
  // make sizes and offsets lie.
  const std::string& original = pe32_;
  for (size_t at = 0; at < original.size(); ++at) {
    for (unsigned char value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string damaged = original;
      damaged[at] = static_cast<char>(value);
      Lookup lookup = Find(damaged, damaged.size(), "\\StringFileInfo\\040704e4\\ProductVersion");
      if (lookup.found) {
        EXPECT_LE(lookup.text.size(), 3 * original.size()) << at;
      }
      Find(damaged, damaged.size(), "\\VarFileInfo\\Translation");
    }
  }
}

#endif  // the executables are built with the mingw-w64 tools of a POSIX host

TEST(VersionTextTest, ConvertsToUtf8AndStopsAtTheTerminator) {
  const unsigned char text[] = {'A', 0, 0xe9, 0, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde, 0x00, 0xd8, 'B', 0, 0, 0, 'C', 0};
  char out[32];
  uint32_t written = VersionTextToUtf8(text, sizeof text, out, sizeof out);
  // A, e-acute, euro sign, U+1F600, an unpaired surrogate, B; C lies after the terminator.
  EXPECT_EQ(std::string(out, written), "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80?B");
  // An odd byte count leaves the half unit out; a small buffer cuts whole characters.
  EXPECT_EQ(VersionTextToUtf8(text, 3, out, sizeof out), 1u);
  EXPECT_EQ(VersionTextToUtf8(text, sizeof text, out, 4), 3u);
  EXPECT_STREQ(out, "A\xc3\xa9");
  EXPECT_EQ(VersionTextToUtf8(text, sizeof text, out, 1), 0u);
  EXPECT_STREQ(out, "");
}

}  // namespace
