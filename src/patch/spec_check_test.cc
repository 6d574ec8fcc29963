#include "patch/spec_check.h"

#include <gtest/gtest.h>

#include <string>

#include "layout/layout.h"

namespace {

std::string Findings(const std::vector<SpecFinding>& findings) {
  std::string text;
  for (const SpecFinding& finding : findings) text += finding.where + ": " + finding.text + "\n";
  return text;
}

// Every key of the layout table, spelled as kelvane reads it, in a spec
// file: the check and kelvane must agree on each of them.
TEST(SpecCheckTest, EveryKeyKelvaneReadsIsAcceptedWhereKelvaneReadsIt) {
  Hive spec = nullptr;
  ASSERT_TRUE(HiveCreate(&spec));
  for (const LayoutKey& key : kSpecLayout) {
    std::string path = key.path[0] == '/' ? key.path : std::string("/") + key.path;
    for (const char* kind : key.kind_named ? std::vector<const char*>(std::begin(kScriptKinds), std::end(kScriptKinds))
                                           : std::vector<const char*>{"-"}) {
      std::string filled;
      int wildcards = 0;
      for (size_t i = 0; i < path.size(); ++i) {
        if (path.compare(i, 2, "%s") != 0) {
          filled += path[i];
          continue;
        }
        ++wildcards;
        filled += key.kind_named && wildcards == 2 ? kind : "core";
        ++i;
      }
      if (key.node == kLayoutSection) HiveMakeSection(spec, nullptr, "%s", filled.c_str());
      else HiveSetString(spec, nullptr, "1", "%s", filled.c_str());
    }
  }
  std::vector<SpecFinding> findings;
  SpecCheckLayout(spec, &findings);
  SpecCheckComponents(spec, nullptr, "", &findings);
  EXPECT_EQ(Findings(findings), "");
  HiveFree(spec);
}

TEST(SpecCheckTest, NearestNameTakesOneEditForShortNamesAndTwoForLonger) {
  const std::vector<std::string> known = {"Revision", "Requires", "Files", "x64", "Win32"};
  struct Case {
    const char* name;
    const char* nearest;
  } cases[] = {
      {"Revison", "Revision"}, {"revision", "Revision"}, {"Reqiures", "Requires"},  // a swap is one edit
      {"Win64", "Win32"},      {"x46", "x64"},           {"x32", ""},  // two edits are too many for three letters
      {"Fxxxxx", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SpecNearestName(c.name, known), c.nearest) << c.name;
}

}  // namespace
