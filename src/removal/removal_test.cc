/*
 * Builds small installations in a scratch directory, asks the planner what taking one patch off
 * would do, and compares the answer with written-out expectations. A fill function describes the
 * manifest; Write saves it together with the archives, and PlanNow loads it back into
 * installation_, works out the places and makes the plan. Plan does both, while a test that has to
 * alter the disk in between calls the two halves itself. Some tests also apply a plan's edits to a
 * manifest in memory and compare the result. Paths used on the disk here have forward slashes,
 * those in manifests and plans have backslashes.
 */
#include "removal/removal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "removal/installation.h"
#include "support/files.h"
#include "support/hive_dump.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"

namespace {

using installation_fixture::ArchivedFile;
using installation_fixture::ManifestBuilder;
using installation_fixture::SortedLines;
using installation_fixture::WriteArchive;

// The sample's base: core and web at revision 1.
void Base(ManifestBuilder& m) {
  // Revision takes the component, the revision, its use count and its files. The count has to
  // agree with the patches added below: here one patch, Base, uses each revision once.
  m.Revision("core", 1, 1, {"lib\\core.dat", "conf\\server.conf"})
      .Current("core", 1)
      .Revision("web", 1, 1, {"web\\index.html", "web\\app.js"})
      .Current("web", 1)
      .Patch("Base", {{"core", 1}, {"web", 1}});
}

// SP1 on top: core and web at revision 2; web gains help.html.
void BaseAndSP1(ManifestBuilder& m) {
  // Revision 1 of both components stays recorded, because it is the target when SP1 is taken off
  // and the planner needs its file record.
  Base(m);
  // Base uses the revisions 1 and SP1 the revisions 2, so every count is 1. As help.html is
  // neither recorded for revision 1 of web nor held in web-1.bak, it is the one file that going
  // back must delete.
  m.Revision("core", 2, 1, {"lib\\core.dat", "conf\\server.conf"})
      .Current("core", 2)
      .Revision("web", 2, 1, {"web\\index.html", "web\\app.js", "web\\help.html"})
      .Current("web", 2)
      .Patch("SP1", {{"core", 2}, {"web", 2}});
}

// One archive to write into the backup directory. Its name is {component}-{target}.bak, so
// web-1.bak is what web needs to go back to revision 1. An empty file list still gives an archive
// that exists and restores nothing, which is not the same to the planner as a missing one.
struct ArchiveSpec {
  std::string name;
  std::vector<ArchivedFile> files;
  bool damaged = false;  // a byte of its first entry's data changed
};

// What a backed-up base and SP1 leave in the backup directory.
const std::vector<ArchiveSpec> kSP1Archives = {
    {"core-0.bak", {{"conf\\server.conf", "as shipped\n"}}},
    {"web-0.bak", {}},
    {"core-1.bak", {{"lib\\core.dat", "core 1\n"}, {"conf\\server.conf", "core 1 conf\n"}}},
    {"web-1.bak", {{"web\\index.html", "web 1\n"}, {"web\\app.js", "app 1\n"}}},
};

// What a RemovalStep should hold, with files given by name only. The lists are compared in order,
// and a `to` of 0 means that the component goes.
struct Step {
  std::string component;
  int from, to;
  std::vector<std::string> restore, remove;
};

// One row of the table: an installation, the patch to take off, and either the problems or the
// whole plan expected. The members after problems have defaults, so a row that expects a refusal
// can end there.
struct Case {
  const char* name;
  // Called after Product has been recorded, so a row adds only components and patches.
  std::function<void(ManifestBuilder&)> manifest;
  // An archive that the plan needs but that is not listed here is missing from the backup
  // directory.
  std::vector<ArchiveSpec> archives;
  std::string patch;
  // Each names what is missing or wrong, in the problems' order; empty: the
  // plan is possible and the rest is checked.
  std::vector<std::string> problems;
  std::vector<Step> steps = {};
  std::vector<std::string> kept = {};         // "component revision target"
  std::vector<std::string> directories = {};  // relative to the installation directory
  // In the form that Edits gives, "delete KEY" or "set KEY=VALUE", and in the plan's order: the
  // patch first, then its components.
  std::vector<std::string> edits = {};
  bool removes_product = false;
};

// Keeps the order, so that a comparison checks the order of the files as well as their names.
std::vector<std::string> Names(const std::vector<RemovalFile>& files) {
  std::vector<std::string> names;
  for (const RemovalFile& file : files) names.push_back(file.name);
  return names;
}

// Turns each edit into one line, such as "set /Components/core/CurrentRevision=1", so that a
// failed comparison shows readable keys. Two different lists of names can give the same line when
// a name holds a slash.
std::vector<std::string> Edits(const RemovalPlan& plan) {
  std::vector<std::string> edits;
  for (const RemovalEdit& edit : plan.edits)
    edits.push_back(edit.kind == RemovalEdit::kDelete ? "delete " + RemovalEditKey(edit)
                                                      : "set " + RemovalEditKey(edit) + "=" + edit.value);
  return edits;
}

// A new fixture is made for each test, but all plans within one test share product_. A test that
// plans more than once must clear that directory in between.
class RemovalPlanTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& relative) const { return product_ + "/" + relative; }

  // The installation as the planner reads it: the manifest saved and loaded
  // back, the archives written into its backup directory.
  RemovalPlan Plan(const std::function<void(ManifestBuilder&)>& fill, const std::vector<ArchiveSpec>& archives,
                   const std::string& patch, const std::string& backup_dir = "") {
    // The archives always go into the installation's own .backups, even when backup_dir makes the
    // manifest name another place.
    Write(fill, archives, backup_dir);
    return PlanNow(patch);
  }

  // Lays out the installation without planning, so that a test can still change the disk before it
  // calls PlanNow. An empty backup_dir records .backups below the installation directory.
  void Write(const std::function<void(ManifestBuilder&)>& fill, const std::vector<ArchiveSpec>& archives,
             const std::string& backup_dir = "") {
    ManifestBuilder builder;
    builder.Product(install_dir_, backup_dir.empty() ? backups_ : backup_dir);
    fill(builder);
    WriteFile(Host(".manifest.hive"), "");
    builder.Save(Host(".manifest.hive"));
    // Makes .backups exist even when a row lists no archives, so that such a row shows missing
    // archives and not a missing directory.
    WriteFile(Host(".backups/.keep"), "");
    for (const ArchiveSpec& archive : archives) {
      std::string path = Host(".backups/" + archive.name);
      WriteArchive(path, archive.files);
      if (!archive.damaged) continue;
      std::string bytes = ReadBytes(path);
      // XOR with 0x55 changes the byte whatever it was. The offset is fixed, so the first entry
      // must be long enough for it to fall within that entry's data; the row that sets damaged
      // uses a longer text for this.
      bytes[20] = static_cast<char>(bytes[20] ^ 0x55);
      WriteBytes(path, bytes);
    }
  }

  // Plans from what is on the disk at the time of the call, so links planted after Write are seen.
  // It also fills installation_, which a test may go on using.
  RemovalPlan PlanNow(const std::string& patch) {
    Hive manifest = nullptr;
    HiveCreate(&manifest);
    int includes = -1;
    EXPECT_EQ(InstallationLoadManifest(manifest, Host(".manifest.hive").c_str(), &includes), 0);
    InstallationRead(manifest, &installation_);
    // The tree can be freed before planning because the plan is made from installation_ and not
    // from the hive.
    HiveFree(manifest);
    // A new cache for each plan: the rows reuse the same archive paths with other contents, and
    // nothing held from an earlier row may stand in for them.
    BackupArchiveCache cache;
    return RemovalPlanMake(installation_, patch, RemovalPlacesFor(installation_, install_dir_), &cache);
  }

  // The order of these members matters, as each is initialised from the ones above: product_ from
  // scratch_, install_dir_ from product_, backups_ from install_dir_.
  TempDir scratch_;
  std::string product_ = scratch_.path() + "/product";
  std::string install_dir_ = WindowsPath(product_);
  std::string backups_ = install_dir_ + "\\.backups";
  Installation installation_;
};

// Every row goes through the same checks, with its name in the trace. A refused plan is checked
// for its problems only, a possible one for its steps, kept components, directories and edits.
TEST_F(RemovalPlanTest, PlansOfSmallInstallations) {
  // In the first row no other patch remains, so both targets are 0. Base uses core, then web, so
  // web goes back first. The archive core-0.bak holds conf\server.conf, which is therefore
  // restored and not deleted; conf then still holds a file and is not among the directories, while
  // lib and web may become empty.
  const std::vector<Case> cases = {
      {"base only: every component goes, what was there before comes back",
       Base,
       {kSP1Archives[0], kSP1Archives[1]},
       "Base",
       {},
       {{"web", 1, 0, {}, {"web\\index.html", "web\\app.js"}},
        {"core", 1, 0, {"conf\\server.conf"}, {"lib\\core.dat"}}},
       {},
       {"web", "lib"},
       {"delete /Patches/Base", "delete /Components/core", "delete /Components/web"},
       true},
      {"base and SP1: SP1 goes back to the base's revisions",
       BaseAndSP1,
       kSP1Archives,
       "SP1",
       {},
       {{"web", 2, 1, {"web\\index.html", "web\\app.js"}, {"web\\help.html"}},
        {"core", 2, 1, {"lib\\core.dat", "conf\\server.conf"}, {}}},
       {},
       {},
       {"delete /Patches/SP1", "delete /Components/core/Revisions/2", "set /Components/core/CurrentRevision=1",
        "delete /Components/web/Revisions/2", "set /Components/web/CurrentRevision=1"}},
      {"SP1 taken off while SP2 uses a higher revision: nothing changes on disk",
       [](ManifestBuilder& m) {
         // SP2 uses revision 3, so the target of core is 3, which is also its current revision:
         // core is kept as "core 3 3" and needs no archive. Revision 2 had SP1 as its only user,
         // so its record still goes.
         m.Revision("core", 1, 1, {"lib\\core.dat"})
             .Revision("core", 2, 1, {"lib\\core.dat"})
             .Revision("core", 3, 1, {"lib\\core.dat", "lib\\new.dat"})
             .Current("core", 3)
             .Patch("Base", {{"core", 1}})
             .Patch("SP1", {{"core", 2}})
             .Patch("SP2", {{"core", 3}});
       },
       {},
       "SP1",
       {},
       {},
       {"core 3 3"},
       {},
       {"delete /Patches/SP1", "delete /Components/core/Revisions/2"}},
      {"SP2 taken off down to SP1's revision, which a third patch shares: counts lowered",
       [](ManifestBuilder& m) {
         // Without SP2 the highest use of core is 2, so it goes from 3 to 2 and needs core-2.bak.
         // Both files that only revision 3 has are deleted. Of their folders, lib keeps the
         // restored core.dat, so only lib\sub may become empty.
         m.Revision("core", 1, 1, {"lib\\core.dat"})
             .Revision("core", 2, 2, {"lib\\core.dat"})
             .Revision("core", 3, 1, {"lib\\core.dat", "lib\\new.dat", "lib\\sub\\deep.dat"})
             .Current("core", 3)
             .Patch("Base", {{"core", 1}})
             .Patch("SP1", {{"core", 2}})
             .Patch("SP1a", {{"core", 2}})
             .Patch("SP2", {{"core", 3}});
       },
       {{"core-2.bak", {{"lib\\core.dat", "core 2\n"}}}},
       "SP2",
       {},
       {{"core", 3, 2, {"lib\\core.dat"}, {"lib\\new.dat", "lib\\sub\\deep.dat"}}},
       {},
       {"lib\\sub"},
       {"delete /Patches/SP2", "delete /Components/core/Revisions/3", "set /Components/core/CurrentRevision=2"}},
      {"a patch that two share is taken off: its revision stays, one use fewer",
       [](ManifestBuilder& m) {
         // SP1 still uses revision 2, so the target equals the current revision and no file
         // changes. The count of that revision drops from 2 to 1, and its record stays as long as
         // a patch uses it.
         m.Revision("core", 1, 1, {"lib\\core.dat"})
             .Revision("core", 2, 2, {"lib\\core.dat"})
             .Current("core", 2)
             .Patch("Base", {{"core", 1}})
             .Patch("SP1", {{"core", 2}})
             .Patch("SP1a", {{"core", 2}});
       },
       {},
       "SP1a",
       {},
       {},
       {"core 2 2"},
       {},
       {"delete /Patches/SP1a", "set /Components/core/Revisions/2/RefCount=1"}},
      {"SP1 installed without backups: refused, naming every archive missing",
       BaseAndSP1,
       {kSP1Archives[0], kSP1Archives[1]},
       "SP1",
       {"web-1.bak, needed to put web back to revision 1, is missing from the backup directory",
        "core-1.bak, needed to put core back to revision 1, is missing from the backup directory"}},
      {"a component whose target is 0: it goes, what was there before it comes back",
       [](ManifestBuilder& m) {
         // Only SP1 uses extra, so its target is 0, while core has target 1 through Base. The
         // folder conf gets extra.conf back and is not listed; plugins\extra comes before plugins,
         // since the parent can be empty only after the child is gone.
         m.Revision("core", 1, 1, {"lib\\core.dat"})
             .Revision("core", 2, 1, {"lib\\core.dat"})
             .Current("core", 2)
             .Revision("extra", 1, 1, {"plugins\\extra\\x.dll", "plugins\\extra\\x.conf", "conf\\extra.conf"})
             .Current("extra", 1)
             .Patch("Base", {{"core", 1}})
             .Patch("SP1", {{"core", 2}, {"extra", 1}});
       },
       {{"core-1.bak", {{"lib\\core.dat", "core 1\n"}}}, {"extra-0.bak", {{"conf\\extra.conf", "before\n"}}}},
       "SP1",
       {},
       {{"extra", 1, 0, {"conf\\extra.conf"}, {"plugins\\extra\\x.dll", "plugins\\extra\\x.conf"}},
        {"core", 2, 1, {"lib\\core.dat"}, {}}},
       {},
       {"plugins\\extra", "plugins"},
       {"delete /Patches/SP1", "delete /Components/core/Revisions/2", "set /Components/core/CurrentRevision=1",
        "delete /Components/extra"}},
      {"a component no other patch uses goes from the manifest; the one another patch raised stays",
       [](ManifestBuilder& m) {
         // SP1 uses two components with different fates: core stays at 3 because of SP2, and tool
         // has no other user and goes. One delete of /Components/tool takes its revision and its
         // script along, so no edit is expected for them.
         m.Revision("core", 1, 1, {"lib\\core.dat"})
             .Revision("core", 2, 1, {"lib\\core.dat"})
             .Revision("core", 3, 1, {"lib\\core.dat"})
             .Current("core", 3)
             .Revision("tool", 1, 1, {"tools\\tool.sh"})
             .Current("tool", 1)
             .Script("tool", "Uninstall", "1", "tools\\cleanup.sh")
             .Patch("Base", {{"core", 1}})
             .Patch("SP1", {{"core", 2}, {"tool", 1}})
             .Patch("SP2", {{"core", 3}});
       },
       {{"tool-0.bak", {}}},
       "SP1",
       {},
       {{"tool", 1, 0, {}, {"tools\\tool.sh"}}},
       {"core 3 3"},
       {"tools"},
       {"delete /Patches/SP1", "delete /Components/core/Revisions/2", "delete /Components/tool"}},
      {"a damaged archive is named with the entry that does not verify",
       BaseAndSP1,
       {kSP1Archives[0], kSP1Archives[1], kSP1Archives[2],
        {"web-1.bak", {{"web\\index.html", "web 1, long enough to be damaged inside\n"}}, true}},
       "SP1",
       {"web-1.bak, needed to put web back to revision 1, does not verify: its entry web\\index.html: data damaged"}},
      {"the target revision's file record is missing",
       [](ManifestBuilder& m) {
         // Setting only the count creates revision 1 without a list of files. The archive is there
         // and would verify, but without the record the planner cannot tell whether it is
         // complete, so it refuses.
         m.Set("/Components/core/Revisions/1/RefCount", "1")
             .Revision("core", 2, 1, {"lib\\core.dat"})
             .Current("core", 2)
             .Patch("Base", {{"core", 1}})
             .Patch("SP1", {{"core", 2}});
       },
       {{"core-1.bak", {{"lib\\core.dat", "core 1\n"}}}},
       "SP1",
       {"the manifest has no file record for revision 1 of core"}},
      {"an archive that lacks a file recorded for the target revision",
       BaseAndSP1,
       {kSP1Archives[0], kSP1Archives[1], kSP1Archives[2], {"web-1.bak", {{"web\\index.html", "web 1\n"}}}},
       "SP1",
       {"web-1.bak lacks web\\app.js, which the manifest records for revision 1 of web"}},
      {"a recorded file outside the installation directory is never deleted",
       [](ManifestBuilder& m) {
         // Revision 1 and core-1.bak have neither of the last two files, so going back would have
         // to delete them. Each is refused with a reason of its own, one for the .. component and
         // one for the absolute path.
         m.Revision("core", 1, 1, {"lib\\core.dat"})
             .Revision("core", 2, 1, {"lib\\core.dat", "..\\..\\etc\\passwd", "\\etc\\shadow"})
             .Current("core", 2)
             .Patch("Base", {{"core", 1}})
             .Patch("SP1", {{"core", 2}});
       },
       {{"core-1.bak", {{"lib\\core.dat", "core 1\n"}}}},
       "SP1",
       {"the file ..\\..\\etc\\passwd for revision 2 of core, which has a .. path component: it lies outside",
        "the file \\etc\\shadow for revision 2 of core, which is an absolute path: it lies outside"}},
      {"an archive entry that would be restored outside",
       BaseAndSP1,
       {kSP1Archives[0], kSP1Archives[1], kSP1Archives[3],
        {"core-1.bak", {{"lib\\core.dat", "core 1\n"}, {"..\\evil.dat", "x"}}}},
       "SP1",
       {"core-1.bak, needed to put core back to revision 1, does not verify: its entry ..\\evil.dat has a .. path "
        "component, which would lead out of the installation directory"}},
      {"a component name that would make an archive name lead elsewhere",
       [](ManifestBuilder& m) {
         // No other patch uses this component, so its target is 0 and its archive would be
         // x\..\..\etc-0.bak. Joined to the backup directory, that name climbs out of it, so the
         // component name itself is refused.
         Base(m);
         m.Patch("SP1", {{"x\\..\\..\\etc", 2}});
       },
       {},
       "SP1",
       {"the component name x\\..\\..\\etc holds a backslash or a slash, which no archive name can carry"}},
      {"a patch that is not installed: the installed ones are named",
       BaseAndSP1,
       {},
       "SP9",
       {"SP9 is not installed; the patches installed are Base, SP1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the row's installation afresh before planning.
    RemovalPlan plan = Plan(c.manifest, c.archives, c.patch);
    EXPECT_EQ(plan.patch, c.patch);
    EXPECT_EQ(plan.possible, c.problems.empty());
    // Stops the whole test when the counts differ, because the loop below indexes plan.problems by
    // the row's list.
    ASSERT_EQ(plan.problems.size(), c.problems.size()) << ::testing::PrintToString(plan.problems);
    // Each expected text has to occur within the problem at the same position, so words around it
    // are free but the order is not.
    for (size_t i = 0; i < c.problems.size(); ++i)
      EXPECT_NE(plan.problems[i].find(c.problems[i]), std::string::npos) << plan.problems[i];
    if (!c.problems.empty()) {
      std::error_code ignored;
      // The rows share product_, so it is removed after each. Otherwise a core-1.bak left by one
      // row could make the row without backups look possible. The error code keeps a failed
      // removal from throwing.
      std::filesystem::remove_all(product_, ignored);
      continue;
    }
    // An assertion and not an expectation, since the loop indexes plan.steps up to the row's
    // count.
    ASSERT_EQ(plan.steps.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const RemovalStep& step = plan.steps[i];
      SCOPED_TRACE(step.component);
      EXPECT_EQ(step.component, c.steps[i].component);
      EXPECT_EQ(step.from_revision, c.steps[i].from);
      EXPECT_EQ(step.to_revision, c.steps[i].to);
      // The archive belongs to the revision gone back to and not to the one left: core from 2 to 1
      // reads core-1.bak.
      EXPECT_EQ(step.archive, backups_ + "\\" + step.component + "-" + std::to_string(step.to_revision) + ".bak");
      EXPECT_EQ(Names(step.restore), c.steps[i].restore);
      EXPECT_EQ(Names(step.remove), c.steps[i].remove);
      // Both lists must give full paths below the installation directory, made from the same names
      // that were compared above.
      for (const RemovalFile& file : step.restore) EXPECT_EQ(file.path, install_dir_ + "\\" + file.name);
      for (const RemovalFile& file : step.remove) EXPECT_EQ(file.path, install_dir_ + "\\" + file.name);
    }
    std::vector<std::string> kept;
    for (const RemovalKept& k : plan.kept)
      kept.push_back(k.component + " " + std::to_string(k.revision) + " " + std::to_string(k.target));
    EXPECT_EQ(kept, c.kept);
    std::vector<std::string> directories;
    // The rows give relative names, the plan full paths. The comparison includes the order, which
    // has to be the deepest first.
    for (const std::string& dir : c.directories) directories.push_back(install_dir_ + "\\" + dir);
    EXPECT_EQ(plan.directories, directories);
    EXPECT_EQ(Edits(plan), c.edits);
    EXPECT_EQ(plan.removes_product, c.removes_product);
    // The product is to be stopped exactly when a component goes back. A plan that only edits the
    // manifest, as when SP2 holds a higher revision, leaves it running.
    EXPECT_EQ(plan.stop_product, !c.steps.empty());
    EXPECT_EQ(plan.product_name, "Kelvane Sample Server");
    std::error_code ignored;
    std::filesystem::remove_all(product_, ignored);
  }
}

// The manifest names its backup directory elsewhere: no archive is read
// there, and every archive the plan needs is named as unread.
TEST_F(RemovalPlanTest, BackupDirectoryOutsideTheInstallationIsNotRead) {
  std::string elsewhere = WindowsPath(scratch_.path() + "/elsewhere");
  std::filesystem::create_directories(scratch_.path() + "/elsewhere");
  // The complete set of archives lies there, so the refusal can come only from where the directory
  // is and not from anything missing in it.
  for (const ArchiveSpec& archive : kSP1Archives) WriteArchive(scratch_.path() + "/elsewhere/" + archive.name, archive.files);
  RemovalPlan plan = Plan(BaseAndSP1, {}, "SP1", elsewhere);
  EXPECT_FALSE(plan.possible);
  // Taking SP1 off puts both web and core back to revision 1, so two archives are needed and each
  // gets its own problem.
  ASSERT_EQ(plan.problems.size(), 2u) << ::testing::PrintToString(plan.problems);
  for (const char* archive : {"web-1.bak", "core-1.bak"}) {
    bool named = false;
    // The whole text has to match, while the order of the two problems is left open.
    for (const std::string& problem : plan.problems)
      named |= problem == "the manifest names the backup directory " + elsewhere +
                              ", which is not below the installation directory, so its archives are not read; " +
                              archive + " cannot be read";
    EXPECT_TRUE(named) << archive << " in " << ::testing::PrintToString(plan.problems);
  }
}

#ifndef _WIN32
// Links planted below the installation are never followed: not at an
// archive's name, not as the backup directory, not as a folder on the way
// to a file the plan would delete or restore.
TEST_F(RemovalPlanTest, LinksBelowTheInstallationAreNotFollowed) {
  // Real and usable targets lie behind the links, so following one would succeed and show up as a
  // plan without its problem.
  std::string outside = scratch_.path() + "/outside";
  std::filesystem::create_directories(outside + "/web");
  WriteArchive(outside + "/core-1.bak", kSP1Archives[2].files);
  // Leaves core-1.bak out, as the link made below takes that name. Write and PlanNow are called
  // apart so that the links can be planted in between.
  Write(BaseAndSP1, {kSP1Archives[0], kSP1Archives[1], kSP1Archives[3]});
  std::filesystem::create_symlink(outside + "/core-1.bak", Host(".backups/core-1.bak"));
  std::filesystem::create_symlink(outside + "/web", Host("web"));
  RemovalPlan plan = PlanNow("SP1");
  EXPECT_FALSE(plan.possible);
  // All three files of web are named, the two to restore and help.html, which would be deleted.
  // They come before core's archive because web goes back first. The planner collects every
  // problem and does not stop at the first.
  EXPECT_EQ(plan.problems,
            (std::vector<std::string>{
                "the file web\\index.html of web would be reached through the link web, which is not followed",
                "the file web\\app.js of web would be reached through the link web, which is not followed",
                "the file web\\help.html of web would be reached through the link web, which is not followed",
                "the backup archive core-1.bak, needed to put core back to revision 1, does not verify: it is a "
                "link, which is not followed"}));

  // The backup directory itself a link: no archive is read.
  std::filesystem::rename(Host(".backups"), outside + "/backups");
  std::filesystem::create_symlink(outside + "/backups", Host(".backups"));
  // Uses the installation_ that PlanNow filled, so the recorded backup directory is unchanged and
  // only what stands at its path differs.
  RemovalPlaces places = RemovalPlacesFor(installation_, install_dir_);
  EXPECT_EQ(places.backup_dir, "");
  EXPECT_EQ(places.backup_problem, "the backup directory " + backups_ +
                                       " is reached through the link .backups, which is not followed, so its "
                                       "archives are not read");

  // Nor is a manifest that is a link.
  std::filesystem::rename(Host(".manifest.hive"), outside + "/manifest.hive");
  std::filesystem::create_symlink(outside + "/manifest.hive", Host(".manifest.hive"));
  Hive manifest = nullptr;
  HiveCreate(&manifest);
  int includes = -1;
  // Cleared first, so that the ELOOP checked below must come from this load.
  errno = 0;
  EXPECT_EQ(InstallationLoadManifest(manifest, Host(".manifest.hive").c_str(), &includes), -1);
  EXPECT_EQ(errno, ELOOP);
  // A refused load must leave the hive empty and not partly filled.
  EXPECT_EQ(Dump(manifest), "");
  HiveFree(manifest);
}
#endif

// Per component going back, in the reverse of the patch's uses: its
// PreUninstall scripts, then its Uninstall scripts; after all of them the
// PostUninstall scripts, the last component's first. Each list by its
// entry names, shorter ones first. A component that stays runs nothing.
TEST_F(RemovalPlanTest, ScriptsInTheOrderTheyRun) {
  auto fill = [](ManifestBuilder& m) {
    // The entries are added as 10, 2, 1. Sorted as plain text they would run 1, 10, 2; with
    // shorter names first they run 1, 2, 10, which is the order expected below.
    for (const char* component : {"a", "b", "kept"}) {
      m.Revision(component, 1, 1, {std::string(component) + ".dat"}).Current(component, 1);
      for (const char* kind : {"PreUninstall", "Uninstall", "PostUninstall"})
        for (const char* entry : {"10", "2", "1"})
          m.Script(component, kind, entry, std::string(kind) + " " + component + " " + entry);
    }
    // Base also uses kept at revision 1, so its target equals its current revision. It stays, and
    // none of its nine scripts may appear in the result.
    m.Patch("Base", {{"kept", 1}}).Patch("SP1", {{"a", 1}, {"b", 1}, {"kept", 1}});
  };
  RemovalPlan plan = Plan(fill, {{"a-0.bak", {}}, {"b-0.bak", {}}}, "SP1");
  ASSERT_TRUE(plan.possible) << ::testing::PrintToString(plan.problems);
  // The uses are listed a, kept, b (first child, then the newest first):
  // b goes back first.
  std::vector<std::string> run;
  // Joins the lists in the order they would run, with a marker where the files of a step change,
  // so that one comparison covers the order within steps and across them.
  for (const RemovalStep& step : plan.steps) {
    for (const RemovalScript& script : step.pre_uninstall) run.push_back(script.command);
    run.push_back("files of " + step.component);
    for (const RemovalScript& script : step.uninstall) run.push_back(script.command);
  }
  for (const RemovalScript& script : plan.post_uninstall) run.push_back(script.command);
  // The steps run b, then a, but the PostUninstall scripts run a, then b, the last step's first.
  EXPECT_EQ(run, (std::vector<std::string>{
                     "PreUninstall b 1", "PreUninstall b 2", "PreUninstall b 10", "files of b", "Uninstall b 1",
                     "Uninstall b 2", "Uninstall b 10", "PreUninstall a 1", "PreUninstall a 2", "PreUninstall a 10",
                     "files of a", "Uninstall a 1", "Uninstall a 2", "Uninstall a 10", "PostUninstall a 1",
                     "PostUninstall a 2", "PostUninstall a 10", "PostUninstall b 1", "PostUninstall b 2",
                     "PostUninstall b 10"}));
  EXPECT_EQ(plan.post_uninstall[0].component, "a");
  EXPECT_EQ(plan.post_uninstall[0].kind, "PostUninstall");
  EXPECT_EQ(plan.post_uninstall[0].entry, "1");
}

// Applied to the manifest of base and SP1, the plan's edits give the
// manifest of the base alone, in content.
TEST_F(RemovalPlanTest, EditsGiveTheManifestOfThePatchesThatRemain) {
  // This plan comes from a manifest that was saved and loaded; its edits are then applied to a
  // separate one built in memory from the same records.
  RemovalPlan plan = Plan(BaseAndSP1, kSP1Archives, "SP1");
  ASSERT_TRUE(plan.possible) << ::testing::PrintToString(plan.problems);
  ManifestBuilder both, base;
  both.Product(install_dir_, backups_);
  BaseAndSP1(both);
  base.Product(install_dir_, backups_);
  Base(base);
  // Changes both in place, so it has to be dumped after this call.
  RemovalApplyEdits(both.hive(), plan.edits);
  // The lines are sorted because only the content has to agree, not the order in which the keys
  // were created.
  EXPECT_EQ(SortedLines(Dump(both.hive())), SortedLines(Dump(base.hive())));
}

// A patch named "SP1/Uses" is one name: taking it off touches neither SP1
// nor anything SP1's name would lead to as a path.
TEST_F(RemovalPlanTest, NamesWithASlashAreTakenWhole) {
  auto fill = [](ManifestBuilder& m) {
    BaseAndSP1(m);
    m.Patch("SP1/Uses", {{"core", 2}});
    // SP1 and SP1/Uses now both use revision 2 of core, so its count has to be 2 for the plan to
    // lower it to 1.
    m.Set("/Components/core/Revisions/2/RefCount", "2");
  };
  RemovalPlan plan = Plan(fill, kSP1Archives, "SP1/Uses");
  ASSERT_TRUE(plan.possible) << ::testing::PrintToString(plan.problems);
  // SP1 still uses revision 2, which is the current one, so nothing goes back.
  EXPECT_TRUE(plan.steps.empty());
  // As text, "/Patches/SP1/Uses" could also mean the uses listed under SP1. This comparison cannot
  // tell the two apart, so the edits are applied to a manifest below.
  EXPECT_EQ(Edits(plan),
            (std::vector<std::string>{"delete /Patches/SP1/Uses", "set /Components/core/Revisions/2/RefCount=1"}));
  ManifestBuilder expected, applied;
  for (ManifestBuilder* m : {&expected, &applied}) {
    m->Product(install_dir_, backups_);
    BaseAndSP1(*m);
  }
  applied.Patch("SP1/Uses", {{"core", 2}});
  applied.Set("/Components/core/Revisions/2/RefCount", "2");
  RemovalApplyEdits(applied.hive(), plan.edits);
  // Had the delete taken the name as a path, SP1 would have lost its uses and the extra patch
  // would remain, and the dumps would differ.
  EXPECT_EQ(SortedLines(Dump(applied.hive())), SortedLines(Dump(expected.hive())));
}

// The installation directory is where the manifest lies, whatever the
// manifest says; its backup directory is taken only below it.
TEST(RemovalPlacesTest, TheManifestCannotMoveTheDirectories) {
  const struct {
    const char* recorded_install;
    const char* recorded_backup;
    const char* backup_dir;  // empty: not taken
    bool warned;
  } cases[] = {
      {"\\srv\\p", "\\srv\\p\\.backups", "\\srv\\p\\.backups", false},
      {"\\srv\\p\\", "\\srv\\p\\sub\\..\\.backups\\", "\\srv\\p\\.backups", false},
      {"", "", "\\srv\\p\\.backups", false},
      {"\\", "\\srv\\p\\.backups", "\\srv\\p\\.backups", true},
      {"\\srv\\p", "\\srv\\p\\..\\other", "", false},
      {"\\srv\\p", "\\var\\backups", "", false},
      {"\\srv\\p", "\\srv\\p", "", false},
      // A sibling that shares the installation's name as a prefix.
      {"\\srv\\p", "\\srv\\products\\.backups", "", false},
      {"\\srv\\p", "D:\\backups", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recorded_install) + " " + c.recorded_backup);
    Installation installation;
    installation.install_dir = c.recorded_install;
    installation.backup_dir = c.recorded_backup;
    // The directory is given with forward slashes and one at the end, and must come back as \srv\p
    // whatever the manifest records.
    RemovalPlaces places = RemovalPlacesFor(installation, "/srv/p/");
    EXPECT_EQ(places.install_dir, "\\srv\\p");
    EXPECT_EQ(places.backup_dir, c.backup_dir);
    // A reason is given exactly when the directory is not taken, so a caller can rely on either of
    // the two.
    EXPECT_EQ(places.backup_problem.empty(), *c.backup_dir != '\0');
    EXPECT_EQ(!places.install_dir_warning.empty(), c.warned) << places.install_dir_warning;
  }
}

}  // namespace
