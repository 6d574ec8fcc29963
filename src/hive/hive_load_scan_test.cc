// The reader finds the '=' of a line many bytes at a time, reading past the
// line's end; these lines put the '=' and backslashes at every position
// around such a step, and lines right up to the end of the read buffer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hive/hive.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct ScanCase {
  std::string line;  // without its line feed
  std::string name;  // "" when the line makes a section named section
  std::string value;
  std::string section;
};

std::vector<ScanCase> Cases() {
  std::vector<ScanCase> cases;
  for (int n = 1; n <= 40; ++n) {
    std::string name(n, 'n');
    cases.push_back({name + "=v" + std::to_string(n), name, "v" + std::to_string(n), ""});
    // A taken '=' before the dividing one, at every position.
    std::string escaped = name.substr(0, n - 1) + "\\=" + "e";
    cases.push_back({escaped + "=w", escaped, "w", ""});
    // A taken '=' and no other: a section line.
    cases.push_back({"s" + escaped, "", "", "s" + escaped});
    // A backslash at the very end stands for itself.
    cases.push_back({"t" + name + "\\", "", "", "t" + name + "\\"});
  }
  return cases;
}

class HiveLoadScanTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "scan.hive").string();
    WriteBytes(path, text);
    return path;
  }
  TempDir scratch_;
  fs::path dir_ = scratch_.path();
};

TEST_F(HiveLoadScanTest, SplitsEveryLineAtTheFirstUntakenEquals) {
  std::string text;
  for (const ScanCase& c : Cases()) text += c.line + "\n";
  Hive hive;
  ASSERT_TRUE(HiveCreate(&hive));
  ASSERT_EQ(HiveLoad(hive, Write(text).c_str()), 0);
  for (const ScanCase& c : Cases()) {
    if (c.name.empty()) {
      EXPECT_NE(HiveFindChildSection(hive, nullptr, "%s", c.section.c_str()), nullptr) << c.line;
    } else {
      const char* value = nullptr;
      HiveIter iter;
      HiveIterBegin(&iter, hive);
      while (HiveNode* node = HiveIterNext(&iter))
        if (node->kind == HiveKindValue && c.name == HiveNodeName(node)) value = HiveNodeValue(node);
      HiveIterEnd(&iter);
      ASSERT_TRUE(value != nullptr) << c.line;
      EXPECT_EQ(std::string(value), c.value) << c.line;
    }
  }
  HiveFree(hive);
}

// Lines that end exactly at, or run across, the end of a 64 KB read: the
// last one without a line feed, its '=' in its final bytes.
TEST_F(HiveLoadScanTest, LinesAcrossAndAtTheEndOfAReadBlock) {
  for (size_t total : {size_t{65536}, size_t{65536 + 7}, size_t{65536 * 2 - 3}}) {
    std::string text;
    int count = 0;
    while (text.size() + 40 < total) text += "k" + std::to_string(count++) + "=" + std::string(20, 'x') + "\n";
    std::string last = "z" + std::string(total - text.size() - 3, 'z') + "=q";
    text += last;
    ASSERT_EQ(text.size(), total);
    Hive hive;
    ASSERT_TRUE(HiveCreate(&hive));
    ASSERT_EQ(HiveLoad(hive, Write(text).c_str()), 0);
    EXPECT_STREQ(HiveGetString(hive, nullptr, "k%d", count - 1), std::string(20, 'x').c_str());
    EXPECT_STREQ(HiveGetString(hive, nullptr, "%s", last.substr(0, last.size() - 2).c_str()), "q") << total;
    HiveFree(hive);
  }
}

}  // namespace
