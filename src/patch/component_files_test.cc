#include "patch/component_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout/layout.h"
#include "support/patch_fixtures.h"

namespace {

using patch_testing::TestHive;

std::vector<std::string> Listed(Hive spec, HiveSection components, const char* component) {
  std::vector<ComponentFile> files;
  bool found = ComponentFiles(spec, components, component, &files);
  std::vector<std::string> listed;
  for (const ComponentFile& file : files) listed.push_back(std::string(file.source) + " -> " + file.destination);
  if (!found) listed.push_back("(no list)");
  return listed;
}

// In the hive's order (its keyed table's); an entry that is a section, or
// a value left empty, goes under its own name.
TEST(ComponentFilesTest, TheDestinationIsTheValueElseTheName) {
  TestHive spec(
      "Patch\n.Components\n..core\n...Files\n....Win32\n....." KELVANE_ARCH "\n"
      "......bin\\server.dll=lib\\server.dll\n"
      "......bin\\empty.dll=\n"
      "......bin\\bare.dll\n"
      "......conf\n.......x=y\n"
      "..web\n...Revision=1\n");
  const std::vector<std::string> expected = {"bin\\server.dll -> lib\\server.dll", "conf -> conf",
                                             "bin\\bare.dll -> bin\\bare.dll", "bin\\empty.dll -> bin\\empty.dll"};
  EXPECT_EQ(Listed(spec, nullptr, "core"), expected);
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  ASSERT_NE(components, nullptr);
  EXPECT_EQ(Listed(spec, components, "core"), expected);
  EXPECT_EQ(Listed(spec, nullptr, "web"), std::vector<std::string>{"(no list)"});
  EXPECT_EQ(Listed(spec, nullptr, "none"), std::vector<std::string>{"(no list)"});
}

// A path holds kHivePathMax characters: a name that fits the path from the
// components section but not the one from the root has its list found only
// the shorter way, as the listing and the check of names look it up.
TEST(ComponentFilesTest, ALongNameIsReachedFromTheComponentsSectionOnly) {
  const std::string name(230, 'c');
  TestHive spec("Patch\n.Components\n.." + name + "\n...Files\n....Win32\n....." KELVANE_ARCH "\n......a.dll\n");
  HiveSection components = HiveFindSection(spec, nullptr, "%s", kSpecComponents);
  ASSERT_NE(components, nullptr);
  EXPECT_EQ(Listed(spec, components, name.c_str()), std::vector<std::string>{"a.dll -> a.dll"});
  EXPECT_EQ(Listed(spec, nullptr, name.c_str()), std::vector<std::string>{"(no list)"});
}

}  // namespace
