// Which backup archives --prune-backups takes: only archives of the
// components going back, named exactly as kelvane names them, from the
// target revision up; every archive of the product's components when the
// last patch goes. Nothing else in the backup directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "remove.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// core at revision 3 for SP2, 1 for the base; core-extra only the base's.
const char kManifest[] =
    "Components\n"
    ".core\n"
    "..CurrentRevision=3\n"
    "..Revisions\n"
    "...1\n....RefCount=1\n....Files\n.....lib\\core.dat=lib\\core.dat\n"
    "...3\n....RefCount=1\n....Files\n.....lib\\core.dat=lib\\core.dat\n"
    ".core-extra\n"
    "..CurrentRevision=1\n"
    "..Revisions\n"
    "...1\n....RefCount=1\n....Files\n.....lib\\extra.dat=lib\\extra.dat\n"
    "Patches\n"
    ".Base\n..Uses\n...core=1\n...core-extra=1\n"
    ".SP2\n..Uses\n...core=3\n";

std::vector<std::string> Pruned(const std::string& dir, const std::string& patch) {
  RemoveTarget target;
  std::string problem;
  EXPECT_TRUE(RemoveTargetLoad(dir, patch, true, &target, &problem)) << problem;
  std::vector<std::string> names;
  for (const std::string& path : target.prune) names.push_back(path.substr(path.find_last_of("\\/") + 1));
  RemoveTargetFree(&target);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RemovePruneTest, OnlyTheArchivesNoRemainingPatchCanNeed) {
  TempDir temp;
  std::string dir = temp.path();
  WriteFile(dir + "/.manifest.hive", kManifest);
  for (const char* name : {"core-0.bak", "core-1.bak", "core-2.bak", "core-10.bak", "core-extra-0.bak",
                           "core-x.bak", "core-2.bak.new-abcdefghijkl", "corex-2.bak", "other-5.bak"})
    WriteFile(dir + "/.backups/" + name, "");
  std::filesystem::create_directory(dir + "/.backups/core-4.bak");           // not a file
  ASSERT_EQ(symlink("/etc/passwd", (dir + "/.backups/core-5.bak").c_str()), 0);  // nor is a link

  EXPECT_EQ(Pruned(dir, "SP2"), (std::vector<std::string>{"core-1.bak", "core-10.bak", "core-2.bak"}));
  // core stays with SP2; core-extra, the base's alone, goes.
  EXPECT_EQ(Pruned(dir, "Base"), std::vector<std::string>{"core-extra-0.bak"});

  WriteFile(dir + "/.manifest.hive", std::string(kManifest).substr(0, std::string(kManifest).find(".SP2\n")));
  EXPECT_EQ(Pruned(dir, "Base"), (std::vector<std::string>{"core-0.bak", "core-1.bak", "core-10.bak",
                                                             "core-2.bak", "core-extra-0.bak"}));
}

}  // namespace
