// What in a file's place keeps the run from extracting it is seen before
// the product is stopped: the plan and the check name it, and the run is
// refused with nothing changed and the product never stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "support/json_reader.h"
#include "support/sample_run.h"

namespace {

namespace fs = std::filesystem;

class ExtractionPlanTest : public SampleRunTest {
 protected:
  // A folder beside the product, not in it. Without a name it gives the folder itself, with one a
  // path below it: "help.html" gives outside/help.html.
  std::string Outside(const std::string& name = "") { return temp / ("outside" + (name.empty() ? "" : "/" + name)); }

  std::vector<std::string> Plan(const std::string& spec) {
    std::vector<std::string> args = Install(spec, Package("patch"));
    // Options go in straight after the program name at index 0, ahead of the arguments that
    // Install made.
    args.insert(args.begin() + 1, {"--plan", "--json"});
    return args;
  }
  std::vector<std::string> Check(const std::string& spec) {
    std::vector<std::string> args = Install(spec, Package("patch"));
    args.insert(args.begin() + 1, "--check");
    return args;
  }
};

TEST_F(ExtractionPlanTest, WhatStandsInAFilesPlaceIsAProblemAndTheRunIsRefusedBeforeTheStop) {
  // The product has to run as a service here, or the checks at the end of each case, that it was
  // not stopped and still runs, would prove nothing.
  UseService();
  ASSERT_EQ(RunWhole(Install(Spec("base"), Package("base")), env).code, 0);
  fs::create_directories(Outside());
  // Gives the planted link a target that exists, so the link is refused for being a link and not
  // for leading nowhere. Its text would also show a write that went through the link.
  WriteFile(Outside("help.html"), "not the product's\n");
  // The base must not install this file: the cases create a folder or a link at this very path,
  // and both calls throw if a file is already there.
  std::string help = product + "/web/help.html";
  const std::vector<std::pair<std::string, std::string>> just_help = {{"web\\help.html", help}};
  // In the order the spec file's list is read.
  const std::vector<std::pair<std::string, std::string>> all_of_web = {
      {"web\\index-7.1.1.html", product + "/web/index.html"},
      {"web\\help.html", help},
      {"web\\app.js", product + "/web/app.js"}};
  struct Case {
    const char* what;
    // Puts the obstacle into the freshly restored installation. It captures by reference, so it
    // sees the paths set up above.
    std::function<void()> plant;
    std::vector<std::pair<std::string, std::string>> refused;  // package file, destination
    std::string why;
  } cases[] = {
      {"a directory", [&] { fs::create_directories(help + "/old"); }, just_help, "it is a directory"},
      {"a link", [&] { fs::create_symlink(Outside("help.html"), help); }, just_help,
       "it is a link, which is not followed"},
      {"a read-only file",
       [&] {
         WriteFile(help, "kept by the administrator\n");
         // The mode is taken away after the text is written, since the file could otherwise not be
         // filled by an ordinary user.
         chmod(help.c_str(), 0444);
       },
       just_help, "it is read-only"},
      {"a folder that leads outside",
       [&] {
         // Moves the whole folder out and leaves a link in its place. One link thus spoils each of
         // the three files of web, and the reason names the link, not the single files.
         fs::rename(product + "/web", Outside("web"));
         fs::create_symlink(Outside("web"), product + "/web");
       },
       all_of_web, "the destination leaves the installation through the link " + product + "/web"},
  };
  // Taken once, with the base installed and nothing planted; each case starts from it, so
  // obstacles do not pile up.
  Saved installed = Save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restore(installed);
    // The folder case moves web to this place, and a rename onto a folder with files in it fails,
    // so the place is cleared before each planting.
    fs::remove_all(Outside("web"));
    c.plant();
    // Taken after the obstacle is planted, so the obstacle itself must survive. The outside folder
    // is included to catch a write that leaves the installation through a link.
    std::string before = State() + TreeText(Outside());
    std::string spec = Spec("patch");
    std::vector<std::string> problems;
    std::string reported, found;
    // Builds the three forms in which one finding is told: bare for the JSON list, with the
    // program's name for the plan's standard error, and with its place in the spec for the check.
    // For the directory case the first ends in "/web/help.html: it is a directory".
    for (const auto& [source, destination] : c.refused) {
      problems.push_back("the package file " + source + " of component web cannot be extracted to " + destination +
                         ": " + c.why);
      reported += "kelvane-frontend: " + problems.back() + "\n";
      found += "error: /Patch/Components/web/Files/Win32/x64/" + source + ": cannot be extracted to " + destination +
               ": " + c.why + "\n";
    }

    WholeRun plan = RunWhole(Plan(spec), env);
    EXPECT_EQ(plan.code, kExitRefused) << plan.out << plan.err;
    JsonValue document;
    std::string error;
    ASSERT_TRUE(JsonParse(plan.out, &document, &error)) << error << plan.out;
    EXPECT_TRUE(document["refused"].boolean);
    EXPECT_FALSE(document.Has("components")) << "a refused plan shows no plan";
    std::vector<std::string> listed;
    for (const JsonValue& item : document["problems"].items) listed.push_back(item.text);
    // Compares whole lists, so the order counts as well: problems come in the order of the spec's
    // file list.
    EXPECT_EQ(listed, problems);
    // The full text of standard error is compared: the warning about the signature first, then
    // each problem, then the verdict. Any additional message breaks this test.
    EXPECT_EQ(plan.err, "kelvane-frontend: warning: " + spec +
                            ": not signed, and no trusted key is configured; its files are not checked\n" + reported +
                            "kelvane-frontend: the run would be refused before any change\n");
    std::vector<std::string> text_plan = Install(spec, Package("patch"));
    text_plan.insert(text_plan.begin() + 1, "--plan");
    WholeRun table = RunWhole(text_plan, env);
    EXPECT_EQ(table.code, kExitRefused);
    EXPECT_EQ(table.out, "") << "no plan is printed for a run that would be refused";

    WholeRun check = RunWhole(Check(spec), env);
    EXPECT_EQ(check.code, kExitRefused) << check.out;
    EXPECT_NE(check.out.find(found), std::string::npos) << check.out;

    // Noted after the plan and the check, so that the comparison below speaks of the real run
    // alone.
    std::string calls = ServiceCalls();
    WholeRun run = RunWhole(Install(spec, Package("patch")), env);
    EXPECT_EQ(run.code, kExitRefused) << run.out << run.err;
    // Only the first finding is looked for, up to and including its line end. In the folder case
    // that is the line for index-7.1.1.html, though three files are refused.
    EXPECT_NE(run.err.find("kelvane-frontend: " + found.substr(0, found.find('\n') + 1)), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("; this run is refused before anything is changed"), std::string::npos) << run.err;
    EXPECT_EQ(State() + TreeText(Outside()), before);
    EXPECT_EQ(ServiceCalls(), calls) << "the product was never stopped";
    EXPECT_TRUE(ServiceRunning());
    if (HasFailure()) return;
  }
}

// The plan says what it found of the product, and counts what is extracted
// and what is archived apart.
TEST_F(ExtractionPlanTest, ThePlanSaysWhetherTheProductRunsAndCountsEachKindOfFile) {
  UseService();
  ASSERT_EQ(RunWhole(Install(Spec("base"), Package("base")), env).code, 0);
  std::string spec = Spec("patch");
  std::vector<std::string> text_plan = Install(spec, Package("patch"));
  text_plan.insert(text_plan.begin() + 1, "--plan");
  // The same words close both sentences about the product, running or not, so they are built once.
  std::string names = "(service kelvane-sample, lock " + lock_name + ")";

  WholeRun running = RunWhole(text_plan, env);
  ASSERT_EQ(running.code, kExitSucceeded) << running.err;
  EXPECT_NE(running.out.find("\nThe product runs as a service: it is stopped, and started again after the run " +
                             names + "\n"),
            std::string::npos)
      << running.out;
  WholeRun json = RunWhole(Plan(spec), env);
  JsonValue plan;
  std::string error;
  ASSERT_TRUE(JsonParse(json.out, &plan, &error)) << error;
  size_t extracted = 0, archived = 0;
  for (const JsonValue& c : plan["components"].items) {
    // The counts from the JSON plan serve as the measure for the text plan of the same spec. With
    // 3 files extracted and 1 archived over all components, files_total must be 4 and the text
    // must give 3 and 1 apart.
    extracted += c["files_extract"].items.size();
    archived += c["files_backed_up"].items.size();
  }
  EXPECT_EQ(static_cast<long long>(extracted + archived), plan["files_total"].Int());
  // The leading line break ties the match to the start of a line, and the opening bracket after
  // the words keeps the match clear of the size, which is not checked.
  EXPECT_NE(running.out.find("\nTotal: " + std::to_string(extracted) + " files extracted ("), std::string::npos)
      << running.out;
  EXPECT_NE(running.out.find("), " + std::to_string(archived) + " archived ("), std::string::npos) << running.out;

  StopService();
  // The command line is the one used above; only the service's state has changed, so a different
  // sentence can come only from what the plan finds on the machine.
  WholeRun stopped = RunWhole(text_plan, env);
  ASSERT_EQ(stopped.code, kExitSucceeded) << stopped.err;
  EXPECT_NE(stopped.out.find("\nThe product is not running: nothing is stopped " + names + "\n"), std::string::npos)
      << stopped.out;
}

}  // namespace
