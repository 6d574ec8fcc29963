// Support shared by the archive's tests: contents that do and do not
// compress, an archive's layout parsed independently of the module's reader,
// and a fixture that writes archives into a scratch directory.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_testing.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/streams.h"
#include "support/temp_dir.h"

namespace archive_fixture {

inline uint32_t U32(const std::string& bytes, size_t pos) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline std::string LE(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

inline void SetU32(std::string* bytes, size_t pos, uint32_t value) { bytes->replace(pos, 4, LE(value)); }

// Deterministic contents: words (compresses well) and noise (does not).
inline std::string Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"backup ", "archive ", "component ", "revision ", "lib\\a.dll\n",
                                       "install ", "the ", "of ", "0x1f ", "patch\n"};
  std::string out;
  while (out.size() < size) {
    seed = seed * 1103515245 + 12345;
    out += kWords[(seed >> 16) % 10];
  }
  out.resize(size);
  return out;
}

inline std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    out[i] = static_cast<char>(seed);
  }
  return out;
}

#ifndef _WIN32
// The bzip2 program is there on POSIX hosts only.
inline std::string Bzip2Command(const std::string& path) {
  std::string command = "bzip2 -1 -c < '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "<no bzip2>";
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return "<bzip2 failed>";
  return out;
}
#endif

// Decompresses one complete stream; "<bad>" unless it is exactly that.
inline std::string Bunzip(const std::string& data, size_t expected_size) {
  std::string out(expected_size + 1, '\0');
  unsigned int length = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(data.data()),
                                      static_cast<unsigned int>(data.size()), 0, 0);
  if (rc != BZ_OK) return "<bad>";
  out.resize(length);
  return out;
}

// What a finished archive holds, parsed here independently of the module's
// reader. expected_entries settles whether an entry count is present.
struct Record {
  std::string name;
  uint32_t source_size, stored_size, data_offset, flags;
};

struct Layout {
  uint32_t data_end = 0;
  std::vector<Record> records;
};

inline Layout ParseLayout(const std::string& bytes, size_t expected_entries) {
  Layout layout;
  EXPECT_GE(bytes.size(), 8u);
  if (bytes.size() < 8) return layout;
  uint32_t tail_size = U32(bytes, bytes.size() - 4);
  EXPECT_LE(tail_size, bytes.size());
  if (tail_size > bytes.size()) return layout;
  layout.data_end = static_cast<uint32_t>(bytes.size() - tail_size);
  size_t pos = layout.data_end;
  if (expected_entries > 0) {
    EXPECT_EQ(U32(bytes, pos), expected_entries);
    pos += 4;
    for (size_t i = 0; i < expected_entries && pos + 24 <= bytes.size(); ++i) {
      Record record;
      uint32_t name_length = U32(bytes, pos);
      pos += 4;
      if (pos + name_length + 16 > bytes.size()) break;
      record.name = bytes.substr(pos, name_length);
      pos += name_length;
      record.source_size = U32(bytes, pos);
      record.stored_size = U32(bytes, pos + 4);
      record.data_offset = U32(bytes, pos + 8);
      record.flags = U32(bytes, pos + 12);
      pos += 16;
      layout.records.push_back(record);
    }
  }
  EXPECT_EQ(layout.records.size(), expected_entries);
  EXPECT_EQ(U32(bytes, pos), 0u) << "comment length";
  EXPECT_EQ(pos + 8, bytes.size()) << "the tail size word must follow the comment length";
  return layout;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void TearDown() override { g_archive_size_limit = 0x7fffffff; }

 public:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string Source(const std::string& name, const std::string& data) {
    std::string path = Path(name);
    WriteBytes(path, data);
    return path;
  }

  Archive* Create(const std::string& name = "test.bak") {
    int error = -1;
    Archive* archive = ArchiveOpen(Path(name).c_str(), kArchiveCreate, 0, &error);
    EXPECT_NE(archive, nullptr);
    EXPECT_EQ(error, 0);
    return archive;
  }

  void Close(Archive* archive) {
    int error = -1;
    EXPECT_EQ(ArchiveClose(archive, 1, &error), 1);
    EXPECT_EQ(error, 0);
  }

  // How many bytes an archive being written holds so far: its temporary's
  // size, since nothing is at its path before the close.
  static int64_t SizeSoFar(Archive* archive) {
    fflush(archive->file);
    return Plat().FileSize(archive->replacement.temp_path.c_str());
  }

  // The names in the scratch directory, so that a temporary left behind shows.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir scratch_;
  std::string dir_ = scratch_.path();
};

}  // namespace archive_fixture
