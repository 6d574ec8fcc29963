/*
 * Checks both registration functions by the state they leave in a manifest and by their exact log
 * lines. Manifests are built from indented text, changed by one or more calls, then read back as a
 * whole or through the helpers Uses and RefCount. Where a test covers dependencies of a patch that
 * also installs components, it first registers those components itself, because
 * RegisterDependencies relies on the installed revisions it finds in the manifest.
 */
#include "patch/registration.h"

#include <gtest/gtest.h>

#include "patch/checks.h"
#include "support/patch_fixtures.h"

namespace {

using patch_testing::Capture;
using patch_testing::TestHive;

const char* Uses(Hive manifest, const char* patch, const char* component) {
  // The patch name is looked up as one child, not as part of a path, so a name with a slash such
  // as Fix/2 is found. Null means that no use is recorded, whichever level is missing.
  HiveSection patches = HiveFindSection(manifest, nullptr, "/Patches");
  HiveSection record = patches ? HiveFindChildSection(manifest, patches, "%s", patch) : nullptr;
  return record ? HiveGetString(manifest, record, "Uses/%s", component) : nullptr;
}

int RefCount(Hive manifest, const char* component, int revision) {
  // The default -1 tells a revision without a count from one whose count is 0.
  return HiveGetInt(manifest, nullptr, -1, "/Components/%s/Revisions/%d/RefCount", component, revision);
}

TEST(RegisterComponentRevisionTest, FirstRegistrationWritesInThisOrder) {
  TestHive manifest;
  Capture capture;
  RegisterComponentRevision(manifest, "A", 4, "FP1");
  EXPECT_EQ(capture.Log(), "Registering A-4 for FP1\n");
  // RefCount is written after the patch's Uses entry, yet appears above it, because it goes into
  // the Components section that was made first.
  EXPECT_EQ(manifest.Text(),
            "Components\n"
            ".A\n"
            "..CurrentRevision=4\n"
            "..Revisions\n"
            "...4\n"
            "....RefCount=1\n"
            "Patches\n"
            ".FP1\n"
            "..Uses\n"
            "...A=4\n");
}

TEST(RegisterComponentRevisionTest, OlderRevisionKeepsCurrentRevision) {
  TestHive manifest("Components\n.B\n..CurrentRevision=5\n..Revisions\n...5\n....RefCount=1\n");
  Capture capture;
  RegisterComponentRevision(manifest, "B", 2, "FP2");
  // 2 is below the installed 5, so CurrentRevision stays. The use and the count are still recorded
  // for revision 2, and the count of revision 5 is not touched.
  EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/B/CurrentRevision"), 5);
  EXPECT_STREQ(Uses(manifest, "FP2", "B"), "2");
  EXPECT_EQ(RefCount(manifest, "B", 2), 1);
  EXPECT_EQ(RefCount(manifest, "B", 5), 1);
  EXPECT_EQ(InstalledRevision(manifest, "B"), 5);
}

TEST(RegisterComponentRevisionTest, RaisesCurrentRevisionAboveTheRevisionSections) {
  // No CurrentRevision yet: the installed revision comes from the sections.
  TestHive manifest("Components\n.B\n..Revisions\n...6\n");
  Capture capture;
  RegisterComponentRevision(manifest, "B", 4, "FP1");
  // Section 6 already makes 6 the installed revision, so registering 4 writes no CurrentRevision.
  // Registering 7 does, since 6 is less than 7.
  EXPECT_EQ(HiveGetString(manifest, nullptr, "/Components/B/CurrentRevision"), nullptr);
  RegisterComponentRevision(manifest, "B", 7, "FP1");
  EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/B/CurrentRevision"), 7);
  // There is one Uses entry per component, so the 7 has replaced the 4 of the first call.
  EXPECT_STREQ(Uses(manifest, "FP1", "B"), "7");
}

TEST(RegisterComponentRevisionTest, CountsOnFromTheRecordedRefCount) {
  TestHive manifest("Components\n.B\n..Revisions\n...3\n....RefCount=4\n...2\n....RefCount=junk\n");
  Capture capture;
  RegisterComponentRevision(manifest, "B", 3, "FP1");
  RegisterComponentRevision(manifest, "B", 2, "FP1");
  // Revision 3 goes on from 4 to 5. The text junk is no number and reads as 0, so revision 2 gets
  // 1.
  EXPECT_EQ(RefCount(manifest, "B", 3), 5);
  EXPECT_EQ(RefCount(manifest, "B", 2), 1);
  EXPECT_EQ(capture.Log(), "Registering B-3 for FP1\nRegistering B-2 for FP1\n");
}

TEST(RegisterComponentRevisionTest, PatchNameIsTakenWhole) {
  TestHive manifest;
  Capture capture;
  RegisterComponentRevision(manifest, "A", 1, "Fix/2");
  EXPECT_STREQ(Uses(manifest, "Fix/2", "A"), "1");
  // If the name had been split at its slash, a section Fix would stand here with 2 below it.
  EXPECT_EQ(HiveFindSection(manifest, nullptr, "/Patches/Fix"), nullptr);
}

// A manifest with a value where the patch's record belongs: the value stays,
// nothing goes there, the log says so, and the rest is registered.
TEST(RegisterComponentRevisionTest, ValueInThePlaceOfThePatchRecord) {
  // The obstacle moves down one level per case: the Patches section, the patch's record, its Uses
  // section, and last a section where the value for A belongs. The last one lets both sections be
  // made and is noticed only when the value is read back.
  const char* manifests[] = {
      "Patches=old\n",
      "Patches\n.FP1=old\n",
      "Patches\n.FP1\n..Uses=old\n",
      "Patches\n.FP1\n..Uses\n...A\n....x=old\n",
  };
  for (const char* text : manifests) {
    TestHive manifest(text);
    std::string before = manifest.Text();
    Capture capture;
    RegisterComponentRevision(manifest, "A", 4, "FP1");
    EXPECT_EQ(capture.Log(),
              "Registering A-4 for FP1\n"
              "Warning: the use of A-4 by FP1 is not recorded: a value stands in its place under /Patches in the "
              "manifest and is left as it is.\n")
        << text;
    EXPECT_EQ(Uses(manifest, "FP1", "A"), nullptr) << text;
    EXPECT_EQ(RefCount(manifest, "A", 4), 1) << text;
    EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/A/CurrentRevision"), 4) << text;
    // None of the texts has a Components section, so deleting it takes away all that the call may
    // have added. What remains must equal the starting text, which shows that nothing under
    // Patches was changed.
    HiveDelete(manifest, nullptr, "/Components");
    EXPECT_EQ(manifest.Text(), before) << text;
  }
}

// A is carried at revision 4 and needs at least revision 2 of B, which the patch does not carry.
const char kFp1[] =
    "Patch\n.Components\n..A\n...Revision=4\n...Requires\n....B=2\n";

TEST(RegisterDependenciesTest, UnbundledPrerequisiteIsRegistered) {
  TestHive spec(kFp1);
  TestHive manifest("Components\n.B\n..CurrentRevision=3\n..Revisions\n...3\n....RefCount=1\n");
  Capture capture;
  RegisterComponentRevision(manifest, "A", 4, "FP1");  // as the component installation does
  RegisterDependencies(spec, manifest, "FP1");
  EXPECT_EQ(capture.Log(),
            "Registering A-4 for FP1\n"
            "Registering dependencies...\n"
            "\tComponent A requires B revision 2; using 3:\n"
            "\t\tRegistering B-3 for FP1\n"
            "Finished registering dependencies (referenced 1 unbundled components)\n");
  // The use is recorded for the installed revision 3, not for the 2 that A asks for, and the count
  // of revision 3 goes from 1 to 2.
  EXPECT_STREQ(Uses(manifest, "FP1", "B"), "3");
  EXPECT_EQ(RefCount(manifest, "B", 3), 2);
  EXPECT_EQ(HiveGetInt(manifest, nullptr, -1, "/Components/B/CurrentRevision"), 3);
}

TEST(RegisterDependenciesTest, CarriedPrerequisiteIsNotRegisteredAgain) {
  TestHive spec("Patch\n.Components\n..A\n...Revision=4\n...Requires\n....B=2\n..B\n...Revision=5\n");
  TestHive manifest("Components\n.B\n..CurrentRevision=3\n..Revisions\n...3\n....RefCount=1\n");
  Capture capture;
  RegisterComponentRevision(manifest, "A", 4, "FP1");
  RegisterComponentRevision(manifest, "B", 5, "FP1");
  // Taken after both components are registered, so the comparison below covers the dependency step
  // alone.
  std::string after_install = manifest.Text();
  RegisterDependencies(spec, manifest, "FP1");
  // The installed revision of B is 5 by now, raised from 3 by its own registration, hence "using
  // 5". The closing line counts the requirement although nothing was registered for it.
  EXPECT_EQ(capture.Log(),
            "Registering A-4 for FP1\n"
            "Registering B-5 for FP1\n"
            "Registering dependencies...\n"
            "\tComponent A requires B revision 2; using 5:\n"
            "\t\tB was already registered when rev 5 was installed.\n"
            "Finished registering dependencies (referenced 1 unbundled components)\n");
  EXPECT_EQ(manifest.Text(), after_install);
  EXPECT_EQ(RefCount(manifest, "B", 5), 1);
  // The earlier patch's count for revision 3 stays, as registration never lowers a count.
  EXPECT_EQ(RefCount(manifest, "B", 3), 1);
}

TEST(RegisterDependenciesTest, EveryRunRegistersTheUnbundledRevisionAgain) {
  TestHive spec(kFp1);
  TestHive manifest("Components\n.B\n..CurrentRevision=3\n..Revisions\n...3\n....RefCount=1\n");
  Capture capture;
  RegisterDependencies(spec, manifest, "FP1");
  RegisterDependencies(spec, manifest, "FP1");
  // One from the manifest and one from each run make 3. The function does not look whether FP1
  // already uses B, so repeated runs add up, while the Uses entry is just written again.
  EXPECT_EQ(RefCount(manifest, "B", 3), 3);
  EXPECT_STREQ(Uses(manifest, "FP1", "B"), "3");
}

TEST(RegisterDependenciesTest, PassesOverWhatIsNotMet) {
  TestHive spec(
      "Patch\n.Components\n"
      "..A\n...Requires\n....B=4\n....Sub\n.....C=1\n....C=x\n"
      "..Value=1\n"
      "..D\n...Revision=1\n");
  TestHive manifest("Components\n.B\n..CurrentRevision=3\n");
  Capture capture;
  RegisterDependencies(spec, manifest, "FP1");
  // B needs 4 but has 3: silent. Sub is a section: passed over. C=x needs 0
  // and C's installed revision is 0: met, and registered as revision 0.
  EXPECT_EQ(capture.Log(),
            "Registering dependencies...\n"
            "\tComponent A requires C revision 0; using 0:\n"
            "\t\tRegistering C-0 for FP1\n"
            "Finished registering dependencies (referenced 1 unbundled components)\n");
  // The manifest starts without a count for B-3, and the unmet requirement must not create one, so
  // the helper's default comes back.
  EXPECT_EQ(RefCount(manifest, "B", 3), -1);
}

TEST(RegisterDependenciesTest, NoComponents) {
  TestHive spec("Patch\n");
  TestHive manifest;
  Capture capture;
  RegisterDependencies(spec, manifest, "Base");
  // Both framing lines are logged even when there is no components section to walk, and the
  // manifest gets no empty sections.
  EXPECT_EQ(capture.Log(),
            "Registering dependencies...\n"
            "Finished registering dependencies (referenced 0 unbundled components)\n");
  EXPECT_EQ(manifest.Text(), "");
}

}  // namespace
