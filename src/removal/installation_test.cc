#include "removal/installation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

class InstallationTest : public ::testing::Test {
 protected:
  void Read(const std::string& text, Installation* out, int expected_load = 0, int expected_includes = 0) {
    std::string path = scratch_ / "manifest.hive";
    WriteFile(path, text);
    Hive manifest = nullptr;
    ASSERT_EQ(HiveCreate(&manifest), 1);
    int includes = -1;
    EXPECT_EQ(InstallationLoadManifest(manifest, path.c_str(), &includes), expected_load);
    EXPECT_EQ(includes, expected_includes);
    InstallationRead(manifest, out);
    HiveFree(manifest);
  }

  TempDir scratch_;
};

// The records as kelvane reads them: the installed revision is
// CurrentRevision when set and not 0, else the highest revision section;
// only sections named as kelvane names them are records; counts and uses
// read as whole numbers, 0 when they are none.
TEST_F(InstallationTest, RecordsReadAsKelvaneReadsThem) {
  Installation installation;
  Read("Components\n"
       ".core\n..CurrentRevision=2\n..Revisions\n...1\n....RefCount=1\n....Files\n.....lib\\a.dll=lib\\a.dll\n"
       "...2\n....RefCount=x\n"
       ".web\n..CurrentRevision=0\n..Revisions\n...3\n....RefCount=2\n...07\n....RefCount=1\n"
       ".docs\n..Revisions\n...1\n....Files\n.....readme=\n"
       "Patches\n.Base\n..Uses\n...core=1\n...web=3x\n...docs=none\n"
       "Product\n.LongName=P\n.InstallDir=\\srv\\p\n.ServiceName=svc\n",
       &installation);
  EXPECT_EQ(installation.long_name, "P");
  EXPECT_EQ(installation.install_dir, "\\srv\\p");
  EXPECT_EQ(installation.service_name, "svc");
  EXPECT_EQ(installation.lock_name, "");
  ASSERT_EQ(installation.components.size(), 3u);

  const InstallationComponent* core = InstallationFindComponent(installation, "core");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->current_revision, 2);
  ASSERT_EQ(core->revisions.size(), 2u);
  EXPECT_EQ(core->revisions[0].ref_count, 1);
  EXPECT_TRUE(core->revisions[0].has_file_record);
  ASSERT_EQ(core->revisions[0].files.size(), 1u);
  EXPECT_EQ(core->revisions[0].files[0].destination, "lib\\a.dll");
  EXPECT_EQ(core->revisions[1].ref_count, 0) << "not a number";
  EXPECT_FALSE(core->revisions[1].has_file_record);

  // 07 counts for the highest revision, as kelvane reads it, but is no
  // record of revision 7.
  const InstallationComponent* web = InstallationFindComponent(installation, "web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->current_revision, 7);
  ASSERT_EQ(web->revisions.size(), 1u);
  EXPECT_EQ(web->revisions[0].revision, 3);
  EXPECT_EQ(InstallationFindRevision(*web, 7), nullptr);

  const InstallationComponent* docs = InstallationFindComponent(installation, "docs");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->current_revision, 1);
  ASSERT_EQ(docs->revisions[0].files.size(), 1u);
  EXPECT_EQ(docs->revisions[0].files[0].destination, "readme") << "an empty destination is the file's own name";

  const InstallationPatch* base = InstallationFindPatch(installation, "Base");
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(InstallationUseOf(*base, "core"), 1);
  EXPECT_EQ(InstallationUseOf(*base, "web"), 3);
  EXPECT_EQ(InstallationUseOf(*base, "docs"), 0);
  EXPECT_EQ(InstallationUseOf(*base, "missing"), 0);
  EXPECT_EQ(InstallationFindPatch(installation, "SP1"), nullptr);
}

// A manifest's include lines are not followed: what the included file
// holds stays out, and the lines are counted.
TEST_F(InstallationTest, IncludeLinesAreNotFollowed) {
  std::string outside = scratch_ / "outside.hive";
  WriteFile(outside, "Product\n.LongName=Taken from outside\n");
  Installation installation;
  Read("Product\n.LongName=P\n#include " + outside + "\nComponents\n.#include " + outside + "\n", &installation, 0, 2);
  EXPECT_EQ(installation.long_name, "P");
  EXPECT_TRUE(installation.components.empty());
}

// kelvane's order of a script list: shorter names first, then by bytes
// compared as signed values.
TEST_F(InstallationTest, ScriptsInKelvanesOrder) {
  Installation installation;
  Read("Components\n.c\n..Uninstall\n...10=ten\n...b=bee\n...2=two\n...\xe9=high\n...a=ay\n...1=one\n", &installation);
  ASSERT_EQ(installation.components.size(), 1u);
  std::vector<std::string> order;
  for (const InstallationScript& script : installation.components[0].uninstall) order.push_back(script.command);
  EXPECT_EQ(order, (std::vector<std::string>{"high", "one", "two", "ay", "bee", "ten"}));
  EXPECT_TRUE(InstallationScriptAfter("10", "9"));
  EXPECT_FALSE(InstallationScriptAfter("9", "10"));
  EXPECT_FALSE(InstallationScriptAfter("a", "a"));
}

}  // namespace
