// The package against the spec file's lists, as the front end checks it
// before kelvane starts.
#include "common/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// One line a problem, sorted: the hive's order is its own.
std::vector<std::string> Problems(const std::vector<PackageProblem>& problems) {
  std::vector<std::string> lines;
  for (const PackageProblem& problem : problems)
    lines.push_back(problem.component + " " + problem.source + " " + problem.reason);
  // Sorting whole lines makes the expected lists alphabetical by component, then by source.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Two components' lists for this build's architecture, one for the other:
// only the lists kelvane reads count.
std::string Spec(bool with_outside = true) {
  // The list for the other architecture names a file the package never has, so reading it by
  // mistake would show up as an extra problem.
  std::string other = std::string(kArchSegment) == "x64" ? "x86" : "x64";
  // The leading dots give the depth. In an entry such as conf\new.conf=conf\server.conf the left
  // side is the package file, which is why the expected problem names new.conf. The component
  // called empty has no list and adds nothing.
  return std::string("Patch\n.Components\n") +
         "..core\n...Revision=2\n...Files\n....Win32\n....." + kArchSegment + "\n" +
         "......lib\\core.dat=\n"
         "......conf\\new.conf=conf\\server.conf\n"
         "......bin\n"  // a section: kelvane extracts it under its own name too
         "..web\n...Revision=2\n...Files\n....Win32\n....." + kArchSegment + "\n" +
         "......web\\index.html=\n" +
         (with_outside ? "......web\\..\\..\\outside.txt=\n" : "") +
         "......web\\link.js=\n"
         "....." + other + "\n" +
         "......web\\other-architecture.html=\n"
         "..empty\n...Revision=1\n";
}

TEST(PackageCheckTest, EveryListedFileMustBeThereAsAFile) {
  TempDir temp;
  std::string spec = temp / "patch.hive";
  WriteFile(spec, Spec());
  std::string package = temp / "package";
  WriteFile(package + "/lib/core.dat", "core");
  WriteFile(package + "/web/index.html", "index");
  // This is exactly where web\..\..\outside.txt leads from the package. The file exists, so the
  // refusal must come from the name and not from a missing file.
  WriteFile(temp / "outside.txt", "not in the package");
  // The target is relative to the link's own folder, so it resolves to web/index.html and no
  // problem is expected for link.js.
  ASSERT_EQ(symlink("index.html", (package + "/web/link.js").c_str()), 0);
  // A folder where the list expects the file bin; conf/new.conf is not written at all at this
  // point, which gives the other problem.
  ASSERT_EQ(mkdir((package + "/bin").c_str(), 0755), 0);
  const std::string none = "cannot be had: no package directory was given (--package)";
  // In the second case even the name that leads out gets the reason about the missing package,
  // because that is tested before the name.
  struct Case {
    const char* what;
    std::string package;
    std::vector<std::string> expected;
  } cases[] = {
      {"missing files, a folder where a file belongs, a name leading out", package,
       {"core bin is not a file in " + package, "core conf\\new.conf is missing from " + package,
        "web web\\..\\..\\outside.txt leads out of the package"}},
      {"no package given", "",
       {"core bin " + none, "core conf\\new.conf " + none, "core lib\\core.dat " + none,
        "web web\\..\\..\\outside.txt " + none, "web web\\index.html " + none, "web web\\link.js " + none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, since PackageCheck appends to the vector and does not clear it.
    std::vector<PackageProblem> problems;
    ASSERT_TRUE(PackageCheck(spec, c.package, &problems));
    EXPECT_EQ(Problems(problems), c.expected);
  }

  // Complete, the package passes; a link in it is followed, as the copy does.
  WriteFile(package + "/conf/new.conf", "conf");
  // The folder has to go before a file of the same name can be written.
  ASSERT_EQ(rmdir((package + "/bin").c_str()), 0);
  WriteFile(package + "/bin", "bin");
  // The outside name is dropped from the spec file, as no content of the package could make it
  // pass.
  WriteFile(spec, Spec(false));
  std::vector<PackageProblem> problems;
  ASSERT_TRUE(PackageCheck(spec, package, &problems));
  EXPECT_EQ(Problems(problems), std::vector<std::string>{});
}

TEST(PackageCheckTest, ASpecFileThatCannotBeReadIsLeftToKelvane) {
  TempDir temp;
  std::vector<PackageProblem> problems;
  EXPECT_FALSE(PackageCheck(temp / "absent.hive", temp.path(), &problems));
  // Three dots directly below a line with none skip levels, so the hive does not load.
  WriteFile(temp / "bad.hive", "Patch\n...too deep\n");
  EXPECT_FALSE(PackageCheck(temp / "bad.hive", temp.path(), &problems));
  // Both reads fail before any file is visited, hence no problems beside the false result.
  EXPECT_TRUE(problems.empty());
}

// Only the first one or two characters count: " yes" fails on its leading blank, and "o" is too
// short to be "on".
TEST(PackageCheckTest, AnswersReadAsKelvaneReadsThem) {
  struct Case {
    const char* answer;
    bool yes;
  } cases[] = {{"yes", true}, {"Y", true}, {"1", true},  {"on", true}, {"ON", true}, {"oN", true},
               {"no", false}, {"0", false}, {"off", false}, {"o", false}, {"", false}, {" yes", false},
               {"true", false}};
  for (const Case& c : cases) EXPECT_EQ(AnswerIsYes(c.answer), c.yes) << "'" << c.answer << "'";
}

}  // namespace
