/*
 * Pins down the revision rules and the verdicts of the pre-installation checks, together with the
 * exact log lines and front end messages. Specs and manifests are written as hive text, in which
 * the number of leading dots gives the depth of a line, and TestHive turns them into hives.
 * Capture collects what a call logs and sends out, so a change of wording, order or number of
 * messages fails here as much as a changed result. The tests go from the inner functions outwards:
 * reading a revision, then the dependency checks, then PreInstallChecks, which combines them.
 */
#include "patch/checks.h"

#include <gtest/gtest.h>

#include "support/patch_fixtures.h"

namespace {

using patch_testing::Capture;
using patch_testing::Message;
using patch_testing::TestHive;

// Each row is a whole manifest, and the revision asked for is that of component B. The rows
// separate the two sources: CurrentRevision=7 wins over a section 9, while 0 or abc, which both
// read as 0, leave the choice to the highest section name. A value such as 9=x under Revisions is
// no section and does not count, so the section 3 beside it decides.
TEST(InstalledRevisionTest, FollowsCurrentRevisionThenRevisionSections) {
  struct Case {
    const char* name;
    const char* manifest;
    int expected;
  } cases[] = {
      {"no record", "", 0},
      {"current revision", "Components\n.B\n..CurrentRevision=7\n..Revisions\n...9\n", 7},
      {"current 0, sections 2 and 5", "Components\n.B\n..CurrentRevision=0\n..Revisions\n...2\n...5\n", 5},
      {"sections 5 and 2", "Components\n.B\n..Revisions\n...5\n...2\n", 5},
      {"no current, section 7", "Components\n.B\n..Revisions\n...7\n", 7},
      {"unreadable current", "Components\n.B\n..CurrentRevision=abc\n..Revisions\n...3\n", 3},
      {"negative current is taken", "Components\n.B\n..CurrentRevision=-2\n..Revisions\n...3\n", -2},
      {"values under Revisions ignored", "Components\n.B\n..Revisions\n...9=x\n...3\n", 3},
      {"names read as atoi reads them", "Components\n.B\n..Revisions\n...12abc\n...x\n", 12},
      {"negative names count as 0", "Components\n.B\n..Revisions\n...-4\n", 0},
      {"Revisions as a value", "Components\n.B\n..Revisions=5\n", 0},
      {"other component", "Components\n.C\n..CurrentRevision=4\n", 0},
  };
  for (const Case& c : cases) {
    TestHive manifest(c.manifest);
    // The row's name is added to the failure text, since the line number is the same for all rows.
    EXPECT_EQ(InstalledRevision(manifest, "B"), c.expected) << c.name;
  }
}

// Builds the sections through the hive calls instead of parsing text, so the names go in with
// their blank and sign. strtol skips leading blanks and accepts a plus, so they read as 8 and 6,
// and the higher one is returned.
TEST(InstalledRevisionTest, SectionNameWithLeadingBlankReadsAsAtoi) {
  TestHive manifest;
  HiveSection revisions = HiveMakeSection(manifest, nullptr, "/Components/B/Revisions");
  ASSERT_NE(revisions, nullptr);
  HiveMakeChildSection(manifest, revisions, " 8");
  HiveMakeChildSection(manifest, revisions, "+6");
  EXPECT_EQ(InstalledRevision(manifest, "B"), 8);
}

// Covers text before, after and instead of the number, and both ends of the range. The lowest int
// is spelled -2147483647 - 1 because 2147483648 by itself does not fit an int.
TEST(RevisionFromTextTest, ReadsLikeAtoiWithinIntRange) {
  EXPECT_EQ(RevisionFromText("12"), 12);
  EXPECT_EQ(RevisionFromText("  -3x"), -3);
  EXPECT_EQ(RevisionFromText("abc"), 0);
  EXPECT_EQ(RevisionFromText(""), 0);
  EXPECT_EQ(RevisionFromText(nullptr), 0);
  EXPECT_EQ(RevisionFromText("99999999999999"), 2147483647);
  EXPECT_EQ(RevisionFromText("-99999999999999"), -2147483647 - 1);
}

// The verdicts of the component and prerequisite tables, with the exact log
// and the exact messages to the front end.
TEST(CheckDependenciesTest, Verdicts) {
  struct Case {
    const char* name;
    const char* spec;
    const char* manifest;
    int result;
    std::string log;
    // Holds only what follows the "Checking dependencies..." message; the loop below puts that
    // message in front for every row.
    std::string out;
  } cases[] = {
      {"up to date: failing prerequisites are not examined",
       "Patch\n.Components\n..A\n...Revision=3\n...Requires\n....Z=9\n",
       "Components\n.A\n..CurrentRevision=3\n", 1,
       "\tComponent: A revision 3\n"
       "\t\tUp to date - already have revision 3 installed\n",
       ""},
      {"newer installed than carried is up to date",
       "Patch\n.Components\n..A\n...Revision=3\n...Requires\n....Z=9\n",
       "Components\n.A\n..Revisions\n...4\n", 1,
       "\tComponent: A revision 3\n"
       "\t\tUp to date - already have revision 4 installed\n",
       ""},
      {"no Revision value: carried -1, always up to date",
       "Patch\n.Components\n..A\n...Requires\n....Z=9\n", "", 1,
       "\tComponent: A revision -1\n"
       "\t\tUp to date - already have revision 0 installed\n",
       ""},
      {"out of date without Requires",
       "Patch\n.Components\n..A\n...Revision=4\n", "Components\n.A\n..CurrentRevision=3\n", 1,
       "\tComponent: A revision 4\n"
       "\t\tOut of date: revision 3 is installed and will be upgraded.\n"
       "\t\tRequires: nothing\n",
       ""},
      {"met by the patch without looking at the manifest",
       "Patch\n.Components\n..A\n...Revision=1\n...Requires\n....B=3\n..B\n...Revision=3\n",
       "Components\n.A\n..CurrentRevision=-5\n", 1,
       "\tComponent: A revision 1\n"
       "\t\tNo revisions of this component are installed yet\n"
       "\t\tRequires: B revision 3 - OK (revision 3 included in this patch)\n"
       "\tComponent: B revision 3\n"
       "\t\tNo revisions of this component are installed yet\n"
       "\t\tRequires: nothing\n",
       ""},
      {"met by the manifest, with the warning",
       "Patch\n.Components\n..A\n...Revision=1\n...Requires\n....B=3\n..B\n...Revision=2\n",
       "Components\n.B\n..CurrentRevision=3\n", 1,
       "\tComponent: A revision 1\n"
       "\t\tNo revisions of this component are installed yet\n"
       "\t\tRequires: B revision 3 - OK (have revision 3)\n"
       "\t\tWarning: revision 2 is included in this patch (a mistake?).\n"
       "\tComponent: B revision 2\n"
       "\t\tUp to date - already have revision 3 installed\n",
       ""},
      {"older revision installed, lower one carried",
       "Patch\n.Components\n..A\n...Revision=1\n...Requires\n....B=3\n..B\n...Revision=2\n",
       "Components\n.B\n..CurrentRevision=1\n", 0,
       "\tComponent: A revision 1\n"
       "\t\tNo revisions of this component are installed yet\n"
       "\t\tRequires: B revision 3 - FAILED (only have revision 1)\n"
       "\t\tWarning: revision 2 is included in this patch (a mistake?).\n"
       "\tComponent: B revision 2\n"
       "\t\tOut of date: revision 1 is installed and will be upgraded.\n"
       "\t\tRequires: nothing\n",
       Message("An older revision 1 is installed but is not sufficient.\n") +
           Message("Missing prerequisite component: B rev 3\n")},
      {"not installed, every prerequisite examined after a failure",
       "Patch\n.Components\n..A\n...Revision=2\n...Requires\n....X=1\n....Y=4\n",
       "Components\n.A\n..CurrentRevision=1\n.Y\n..Revisions\n...4\n", 0,
       "\tComponent: A revision 2\n"
       "\t\tOut of date: revision 1 is installed and will be upgraded.\n"
       "\t\tRequires: X revision 1 - FAILED (not installed)\n"
       "\t\tRequires: Y revision 4 - OK (have revision 4)\n",
       Message("Missing prerequisite component: X rev 1\n")},
      {"CurrentRevision 0 with sections 2 and 5 meets revision 5",
       "Patch\n.Components\n..A\n...Revision=1\n...Requires\n....B=5\n",
       "Components\n.B\n..CurrentRevision=0\n..Revisions\n...2\n...5\n", 1,
       "\tComponent: A revision 1\n"
       "\t\tNo revisions of this component are installed yet\n"
       "\t\tRequires: B revision 5 - OK (have revision 5)\n",
       ""},
      {"a needed revision that is no number needs 0",
       "Patch\n.Components\n..A\n...Revision=1\n...Requires\n....B=abc\n", "", 1,
       "\tComponent: A revision 1\n"
       "\t\tNo revisions of this component are installed yet\n"
       "\t\tRequires: B revision 0 - OK (have revision 0)\n",
       ""},
      {"value components and section prerequisites are skipped without output",
       "Patch\n.Components\n..A\n...Revision=1\n...Requires\n....Sub\n.....Z=9\n..V=3\n", "", 1,
       "\tComponent: A revision 1\n"
       "\t\tNo revisions of this component are installed yet\n",
       ""},
  };
  // Both hives are built anew for each row, so no row depends on an earlier one.
  for (Case& c : cases) {
    TestHive spec(c.spec);
    TestHive manifest(c.manifest);
    // The texts taken before the call are compared with those after it: the check must leave both
    // the spec and the manifest as they were, whatever its verdict.
    std::string spec_before = spec.Text();
    std::string manifest_before = manifest.Text();
    Capture capture;
    EXPECT_EQ(CheckDependencies(spec, manifest), c.result) << c.name;
    EXPECT_EQ(capture.Log(), c.log) << c.name;
    // Out and log are compared apart, so progress lines that belong in the log cannot slip into
    // the dialogue with the front end unnoticed.
    EXPECT_EQ(capture.Out(), Message("Checking dependencies...\n") + c.out) << c.name;
    EXPECT_EQ(spec.Text(), spec_before) << c.name;
    EXPECT_EQ(manifest.Text(), manifest_before) << c.name;
  }
}

// A patch that has no components has nothing to depend on, so the result is 1. The heading message
// has already gone out by then, while the log stays empty.
TEST(CheckDependenciesTest, NoComponentsSectionPasses) {
  TestHive spec("Patch\n.Name=FP1\n");
  TestHive manifest;
  Capture capture;
  EXPECT_EQ(CheckDependencies(spec, manifest), 1);
  EXPECT_EQ(capture.Log(), "");
  EXPECT_EQ(capture.Out(), Message("Checking dependencies...\n"));
}

// Despite the word "counts", the result is 0 for any number of unmet prerequisites; it is the
// messages that show both were examined. X needs 2 and has 1, so it gets the extra message about
// an older revision; Y needs 1 and has none, so it gets only the missing one.
TEST(CheckRequirementsTest, CountsEveryUnmetPrerequisite) {
  TestHive spec("Patch\n.Components\n..A\n...Requires\n....X=2\n....Y=1\n");
  TestHive manifest("Components\n.X\n..CurrentRevision=1\n");
  // The section is passed in directly because A has no Revision here: CheckDependencies would take
  // A as up to date and never reach its prerequisites.
  HiveSection requirements = HiveFindSection(spec, nullptr, "/Patch/Components/A/Requires");
  ASSERT_NE(requirements, nullptr);
  Capture capture;
  EXPECT_EQ(CheckRequirements(spec, manifest, requirements), 0);
  EXPECT_EQ(capture.Log(),
            "\t\tRequires: X revision 2 - FAILED (only have revision 1)\n"
            "\t\tRequires: Y revision 1 - FAILED (not installed)\n");
  EXPECT_EQ(capture.Out(), Message("An older revision 1 is installed but is not sufficient.\n") +
                               Message("Missing prerequisite component: X rev 2\n") +
                               Message("Missing prerequisite component: Y rev 1\n"));
}

// Against a manifest without X this spec fails the dependency check: A is carried at 2, is not
// installed, and needs X at 1. A result of 1 with it therefore shows that the dependency check was
// not run.
const char kFailingSpec[] =
    "Patch\n.Components\n..A\n...Revision=2\n...Requires\n....X=1\n";

// With no core patch and the component check off, neither step runs, so the result is 1 although
// the spec would fail, and nothing reaches the front end.
TEST(PreInstallChecksTest, BaseInstallationOnlyLogsItsLine) {
  TestHive spec(kFailingSpec);
  TestHive manifest;
  Capture capture;
  EXPECT_EQ(PreInstallChecks(spec, manifest, "Base", 0, nullptr), 1);
  EXPECT_EQ(capture.Log(), "Performing pre-installation checks for Base\n");
  EXPECT_EQ(capture.Out(), "");
}

// The core product counts as installed only if it is a section directly under Patches. An empty
// section is enough, but a value named Base, another patch, or a name differing in case is not.
// The row without Patches does record a component, which shows that installed components do not
// stand in for the patch record.
TEST(PreInstallChecksTest, CoreProductCheck) {
  const std::string missing_core =
      Message("The required core product (Base) is not installed. Please check your installation directory.\n");
  struct Case {
    const char* name;
    const char* manifest;
    int result;
    std::string out;
  } cases[] = {
      {"Base recorded as a section", "Patches\n.Base\n..Uses\n...core=1\n", 1,
       Message("Checking dependencies...\n") + Message("All required components are present.\n\n")},
      {"empty Base section", "Patches\n.Base\n", 1,
       Message("Checking dependencies...\n") + Message("All required components are present.\n\n")},
      {"no /Patches", "Components\n.core\n..CurrentRevision=1\n", 0, missing_core},
      {"Base as a value", "Patches\n.Base=1\n", 0, missing_core},
      {"/Patches as a value", "Patches=Base\n", 0, missing_core},
      {"only another patch", "Patches\n.FP0\n", 0, missing_core},
      {"case counts", "Patches\n.base\n", 0, missing_core},
  };
  for (Case& c : cases) {
    // Component A needs nothing, so the dependency check passes for every manifest and the verdict
    // of a row comes from the core check alone.
    TestHive spec("Patch\n.Components\n..A\n...Revision=1\n");
    TestHive manifest(c.manifest);
    Capture capture;
    EXPECT_EQ(PreInstallChecks(spec, manifest, "FP1", 1, "Base"), c.result) << c.name;
    std::string log = "Performing pre-installation checks for FP1\n";
    // When the core product is missing the log ends after its first line, because the components
    // are not looked at any more.
    if (c.result) log += "\tComponent: A revision 1\n\t\tNo revisions of this component are installed yet\n"
                         "\t\tRequires: nothing\n";
    EXPECT_EQ(capture.Log(), log) << c.name;
    EXPECT_EQ(capture.Out(), c.out) << c.name;
  }
}

// The slash in Core/7 must not split the name into a path of two sections. The spec has an empty
// component list, so the dependency check passes and only the core lookup can make the result 0.
TEST(PreInstallChecksTest, CorePatchNameIsTakenWhole) {
  TestHive spec("Patch\n.Components\n");
  TestHive manifest("Patches\n.Core/7\n");  // the reader makes one section named Core/7
  Capture capture;
  EXPECT_EQ(PreInstallChecks(spec, manifest, "FP1", 1, "Core/7"), 1);
  EXPECT_EQ(capture.Out(),
            Message("Checking dependencies...\n") + Message("All required components are present.\n\n"));
}

// The two checks are switched separately. Here the core product is found and the component check
// is off, so the failing spec still gives 1, and not even the closing summary is sent.
TEST(PreInstallChecksTest, CoreCheckWithoutComponentCheck) {
  TestHive spec(kFailingSpec);
  TestHive manifest("Patches\n.Base\n");
  Capture capture;
  EXPECT_EQ(PreInstallChecks(spec, manifest, "FP1", 0, "Base"), 1);
  EXPECT_EQ(capture.Out(), "");
}

// X is not installed at all and Y is there at 1 where 2 is needed. The failure of A does not keep
// B from being examined, yet the closing message appears once, since PreInstallChecks sends it
// after the whole walk.
TEST(PreInstallChecksTest, TwoFailingComponentsGiveOneSummary) {
  TestHive spec(
      "Patch\n.Components\n..A\n...Revision=1\n...Requires\n....X=1\n"
      "..B\n...Revision=1\n...Requires\n....Y=2\n");
  TestHive manifest("Components\n.Y\n..CurrentRevision=1\n");
  std::string manifest_before = manifest.Text();
  Capture capture;
  EXPECT_EQ(PreInstallChecks(spec, manifest, "FP1", 1, nullptr), 0);
  EXPECT_EQ(capture.Out(), Message("Checking dependencies...\n") +
                               Message("Missing prerequisite component: X rev 1\n") +
                               Message("An older revision 1 is installed but is not sufficient.\n") +
                               Message("Missing prerequisite component: Y rev 2\n") +
                               Message("One or more required components are missing or out of date.\n"));
  EXPECT_EQ(capture.Log(),
            "Performing pre-installation checks for FP1\n"
            "\tComponent: A revision 1\n"
            "\t\tNo revisions of this component are installed yet\n"
            "\t\tRequires: X revision 1 - FAILED (not installed)\n"
            "\tComponent: B revision 1\n"
            "\t\tNo revisions of this component are installed yet\n"
            "\t\tRequires: Y revision 2 - FAILED (only have revision 1)\n");
  EXPECT_EQ(manifest.Text(), manifest_before);
}

}  // namespace
