// Whole runs of kelvane-frontend --plan on the sample product of examples/:
// the plan is held against what the installation then does, as its
// transcript and log record it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exit_codes.h"
#include "support/files.h"
#include "support/json_reader.h"
#include "support/json_shape.h"
#include "support/run_log.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

// Transcript and log name files with backslashes while the plan's JSON uses slashes; both sides
// must have one form before they can be compared as text.
std::string Host(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// A final newline does not add an empty line: "a\nb\n" gives two lines, and so does "a\nb". Empty
// lines in the middle are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The text between the first quote after key= and the next one.
std::string Attribute(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "='");
  // A missing key gives an empty string, which then shows up as a difference in the compared lists
  // instead of ending the test.
  if (at == std::string::npos) return std::string();
  // Steps over the key, the equals sign and the quote: for src='a.txt' that is 3 + 2 characters,
  // which lands on the "a". Without a closing quote the rest of the line is taken.
  at += key.size() + 2;
  return line.substr(at, line.find('\'', at) - at);
}

// A text shorter than the prefix compares as different, so short lines need no check of their own.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// What the front end was asked to do, in the order kelvane asked: the
// archives announced, the files extracted and each component's status.
std::vector<std::string> DoneInDialogue(const std::string& transcript) {
  std::vector<std::string> done;
  for (const std::string& line : Lines(transcript)) {
    // Of the journal messages only those with a name ending in .bak announce an archive; the
    // others have no counterpart in the plan and are passed over.
    if (StartsWith(line, "> <JOURNAL ") && line.find(".bak'") != std::string::npos)
      done.push_back("archive " + Host(Attribute(line, "file")));
    if (StartsWith(line, "> <EXTRACTFILE "))
      done.push_back("extract " + Attribute(line, "src") + " -> " + Host(Attribute(line, "dest")));
    // Searched for anywhere in the line, not just at its start as the two above.
    size_t status = line.find("<VERBOSEMESSAGE '[revision ");
    if (status != std::string::npos) {
      // 17 is the length of <VERBOSEMESSAGE ' with its opening quote, so the text starts at
      // "[revision". The closing quote and bracket are cut off next, if they are there.
      std::string text = line.substr(status + 17);
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, "'>") == 0) text.resize(text.size() - 2);
      done.push_back("status " + text);
    }
  }
  return done;
}

// The same from the plan, by each component's case.
std::vector<std::string> PlannedDialogue(const JsonValue& plan) {
  // Each entry must be spelled exactly as DoneInDialogue spells it, because the two lists are
  // compared as whole strings and in order. A change of wording in one needs the same change in
  // the other.
  std::vector<std::string> planned;
  for (const JsonValue& c : plan["components"].items) {
    std::string action = c["action"].text;
    // The archive is null in the JSON when a component has none; the empty string then keeps it
    // out of the list below.
    std::string archive = c["archive"].kind == JsonValue::kString ? "archive " + c["archive"].text : "";
    // The usual case backs up first and extracts afterwards, so the archive is announced ahead of
    // the files. With the action "archive" the new files themselves go into the archive, which is
    // therefore announced after they were extracted.
    if (action != "archive" && !archive.empty()) planned.push_back(archive);
    for (const JsonValue& file : c["extractions"].items)
      planned.push_back("extract " + file["source"].text + " -> " + file["destination"].text);
    if (action == "archive") planned.push_back(archive);
    // The numbers are taken as the text they have in the JSON, so no formatting comes between the
    // plan and the message.
    std::string status = "status [revision " + c["new_revision"].text + ", was " + c["installed_revision"].text +
                         ", now " + c["now_revision"].text;
    planned.push_back(status);
  }
  return planned;
}

// kelvane's log of the run: the scripts started and the files archived.
std::vector<std::string> DoneInLog(const std::string& log) {
  std::vector<std::string> done;
  // Taking the stamps off first lets the prefixes below match at the start of a line.
  for (const std::string& line : Lines(RunLogUnstamped(log))) {
    // 22 is the length of "log: Executing script ", which leaves the command and its directory.
    if (StartsWith(line, "log: Executing script ")) done.push_back("script " + line.substr(22));
    // Only archivings that end in OK count. A file that failed is missing from this list and so
    // makes the comparison with the plan fail.
    if (StartsWith(line, "log: \tArchiving `") && line.size() > 5 && line.compare(line.size() - 5, 5, " - OK") == 0) {
      // Cuts 17 characters of prefix, up to and with the opening backquote, and the 5 of " - OK".
      // What is left reads: file, then "' to ", then archive.
      std::string rest = line.substr(17, line.size() - 17 - 5);
      size_t quote = rest.find("' to ");
      done.push_back("archived " + Host(rest.substr(0, quote)) + " into " + Host(rest.substr(quote + 5)));
    }
  }
  return done;
}

// Rebuilds the order of the log from the plan: all Detection scripts, then for each component its
// PreInstall scripts and its backed-up files, then all PostInstall scripts.
std::vector<std::string> PlannedLog(const JsonValue& plan) {
  std::vector<std::string> planned;
  // Repeats the wording of the log line after "Executing script ", down to the final full stop.
  auto script = [&](const JsonValue& s) {
    planned.push_back("script " + s["command"].text + " in directory " + s["directory"].text + ".");
  };
  for (const JsonValue& s : plan["scripts"].items)
    if (s["kind"].text == "Detection") script(s);
  // PreInstall scripts are taken from the component, because each component's scripts run right
  // before its own backup and not together with those of the others.
  for (const JsonValue& c : plan["components"].items) {
    for (const JsonValue& s : c["scripts"].items)
      if (s["kind"].text == "PreInstall") script(s);
    for (const JsonValue& file : c["files_backed_up"].items)
      planned.push_back("archived " + file.text + " into " + c["archive"].text);
  }
  // PostInstall scripts come from the plan's flat list, as their order is not that of the
  // components: ScriptsInTheOrderTheyRun expects web before core.
  for (const JsonValue& s : plan["scripts"].items)
    if (s["kind"].text == "PostInstall") script(s);
  return planned;
}

// Gives each test a small product, a system directory, a registry and a lock of its own below one
// temporary directory. Since these all lie in temp, comparing TreeText of it before and after
// shows whether a step wrote anything there.
class PlanToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product = temp.path() + "/product";
    WriteFile(product + "/conf/server.conf", "# as shipped\nport=7100\n");
    WriteFile(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY));
    // Writing the bytes does not carry over the permission to execute, and the product's program
    // must be able to run for its version to be found.
    chmod((product + "/bin/kelvane-sample-server").c_str(), 0755);
    std::filesystem::create_directories(temp.path() + "/system");
    // The process id keeps test processes running side by side apart, and the counter keeps tests
    // within one process apart: the first test of process 4711 gets KelvanePlanTest.4711.1.
    static int count = 0;
    lock_name = "KelvanePlanTest." + std::to_string(getpid()) + "." + std::to_string(++count);
    // Points the front end and kelvane at files below temp in place of the machine's own, and
    // gives /bin/false as systemctl, which always reports failure.
    env = {"KELVANE_SYSTEM_DIR=" + temp.path() + "/system", "KELVANE_REGISTRY=" + temp.path() + "/registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
  }

  // An example spec file with a lock of this test's own, so that no other
  // run's product is stopped; edits as (from, to) pairs.
  std::string Spec(const std::string& name, std::vector<std::pair<std::string, std::string>> edits = {},
                   const std::string& as = "") {
    std::string text = ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/" + name + ".hive");
    // Added behind the caller's edits, so it is applied last and each spec gets the test's own
    // lock name.
    edits.push_back({"LockName=KelvaneSampleServer", "LockName=" + lock_name});
    for (const auto& [from, to] : edits) text = Replaced(text, from, to);
    // With as, an edited spec is written under a name of its own and does not overwrite the plain
    // one of the same example.
    std::string path = temp.path() + "/" + (as.empty() ? name : as) + ".hive";
    WriteFile(path, text);
    return path;
  }

  std::string Package(const std::string& name) { return std::string(KELVANE_SOURCE_DIR) + "/examples/package/" + name; }

  // Builds the arguments that a plan and an installation have in common, so that both work with
  // the same directory, package and backup setting. What is in more follows the standard settings,
  // and the spec file comes last.
  std::vector<std::string> Args(const std::string& spec, const std::string& package, const std::string& backup,
                                std::vector<std::string> more = {}) {
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package", Package(package),
                                     "--set", "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set",
                                     "BACKUP=" + backup};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(spec);
    return args;
  }

  RunResult Install(const std::string& spec, const std::string& package, const std::string& backup,
                    std::vector<std::string> more = {}) {
    return RunProgram(Args(spec, package, backup, more), {.env = env});
  }

  // The same command line as Install but for --plan, so a difference between the two comes from
  // planning and not from the input.
  RunResult Plan(const std::string& spec, const std::string& package, const std::string& backup,
                 std::vector<std::string> more = {}) {
    more.insert(more.begin(), "--plan");
    return RunProgram(Args(spec, package, backup, more), {.env = env});
  }

  // Expects a plan that is not refused. These checks do not end the test: after a failure the
  // caller gets whatever was parsed, perhaps nothing, and its own checks fail too.
  JsonValue PlanJson(const std::string& spec, const std::string& package, const std::string& backup) {
    RunResult run = Plan(spec, package, backup, {"--json"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    JsonValue plan;
    std::string error;
    EXPECT_TRUE(JsonParse(run.out, &plan, &error)) << error << "\n" << run.out;
    return plan;
  }

  // Plans the run, checks that planning changed nothing, runs it and holds
  // the plan against the transcript and the log.
  void ExpectPlanIsWhatRunDoes(const std::string& spec, const std::string& package, const std::string& backup,
                               std::vector<std::string> more = {}) {
    // Taken before the plan and compared before the run, so that only planning can be blamed for a
    // difference.
    std::string before = TreeText(temp.path());
    JsonValue plan = PlanJson(spec, package, backup);
    EXPECT_EQ(TreeText(temp.path()), before) << "the plan changed something";
    std::string transcript = temp.path() + "/run.transcript", log = temp.path() + "/run.log";
    // These go to the installation only. The plan is made without them, so REINSTALL=yes for
    // example cannot have shaped it.
    more.insert(more.end(), {"--transcript", transcript, "--set", "logfile=" + log});
    RunResult run = Install(spec, package, backup, more);
    // Leaves this helper only, not the test that called it; there is no use in comparing lists
    // after a failed run.
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(DoneInDialogue(ReadBytes(transcript)), PlannedDialogue(plan));
    EXPECT_EQ(DoneInLog(ReadBytes(log)), PlannedLog(plan));
    // The total covers both kinds of work: a run that extracts 6 files and archives 5 must have
    // been planned as 11. The counts come from what the run recorded, not from the plan.
    size_t extracted = 0, archived = 0;
    for (const std::string& done : DoneInDialogue(ReadBytes(transcript))) extracted += StartsWith(done, "extract ");
    for (const std::string& done : DoneInLog(ReadBytes(log))) archived += StartsWith(done, "archived ");
    EXPECT_EQ(plan["files_total"].Int(), static_cast<long long>(extracted + archived));
    // Several of these runs follow each other in one test, and each is to start without the
    // transcript and log of the one before.
    std::filesystem::remove(transcript);
    std::filesystem::remove(log);
  }

  TempDir temp;
  std::string product, lock_name;
  std::vector<std::string> env;
};

// The four runs build on each other: each starts from what the one before left installed, so their
// order cannot be changed. Together they cover a first installation, an upgrade, a reinstallation
// and a revision older than the one installed.
TEST_F(PlanToolTest, PlanOfEachRunIsWhatTheInstallationThenDoes) {
  SCOPED_TRACE("the base on a product without a manifest, backups on");
  ExpectPlanIsWhatRunDoes(Spec("base"), "base", "yes");
  SCOPED_TRACE("SP1 over the base");
  ExpectPlanIsWhatRunDoes(Spec("patch"), "patch", "yes");
  SCOPED_TRACE("SP1 again: the same files extracted again");
  // REINSTALL=yes is needed because a silent run of a patch that is installed already would
  // otherwise do nothing, and there would be no extraction to compare.
  ExpectPlanIsWhatRunDoes(Spec("patch"), "patch", "yes", {"--set", "REINSTALL=yes"});
  SCOPED_TRACE("an older core revision, archived without being installed");
  ExpectPlanIsWhatRunDoes(Spec("patch", {{".Name=SP1", ".Name=SP0"}, {"...Revision=2", "...Revision=1"}}, "older"),
                          "patch", "yes");
}

TEST_F(PlanToolTest, PlanWithoutBackupsListsNoArchives) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  ExpectPlanIsWhatRunDoes(Spec("patch"), "patch", "no");
  SCOPED_TRACE("an older revision without backups is skipped");
  std::string older = Spec("patch", {{".Name=SP1", ".Name=SP0"}, {"...Revision=2", "...Revision=1"}}, "older");
  JsonValue plan = PlanJson(older, "patch", "no");
  // Ends the test here if the number is wrong, since the first component is read by its index
  // next.
  ASSERT_EQ(plan["components"].items.size(), 3u);
  EXPECT_EQ(plan["components"].items[0]["action"].text, "skip");
  EXPECT_TRUE(plan["components"].items[0]["files_extract"].items.empty());
  // The skipped component must leave no trace in the run either: no files extracted, no archive
  // announced.
  ExpectPlanIsWhatRunDoes(older, "patch", "no");
}

// Entries run in name order (a longer name later), not in the hive's: the
// plan says so, and the Detection scripts come before everything.
TEST_F(PlanToolTest, ScriptsInTheOrderTheyRun) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  std::string pre = "......1=$SUPPORTDIR\\scripts\\pre-install.sh core $INSTALLDIR\n";
  // The entries are put into the spec as 10, 1, 9 and are expected to run as 1, 9, 10. Neither the
  // order in the file nor a plain comparison of text, which would put 10 before 9, gives that
  // result.
  std::string spec = Spec("patch", {{pre, "......10=$SUPPORTDIR\\scripts\\pre-install.sh ten $INSTALLDIR\n" + pre +
                                              "......9=$SUPPORTDIR\\scripts\\pre-install.sh nine $INSTALLDIR\n"
                                              "...Detection\n....Win32\n.....x64\n......1=/bin/true\n"}},
                          "scripts");
  JsonValue plan = PlanJson(spec, "patch", "yes");
  // Each command is cut at the first blank followed by a backslash, where the installation
  // directory starts, since that path differs from run to run. "/bin/true" has no such place and
  // is kept whole.
  std::vector<std::string> order;
  for (const JsonValue& script : plan["scripts"].items)
    order.push_back(script["kind"].text + " " + script["component"].text + " " +
                    script["command"].text.substr(0, script["command"].text.find(" \\")));
  EXPECT_EQ(order, (std::vector<std::string>{"Detection core /bin/true",
                                             "PreInstall core scripts\\pre-install.sh core",
                                             "PreInstall core scripts\\pre-install.sh nine",
                                             "PreInstall core scripts\\pre-install.sh ten",
                                             "PostInstall web scripts\\post-install.sh web 2",
                                             "PostInstall core scripts\\post-install.sh core 2"}));
  // The list above only shows what the plan says; this runs the same spec and shows that kelvane
  // keeps to that order.
  ExpectPlanIsWhatRunDoes(spec, "patch", "yes");
}

// Checks single values that the comparison of plan and run cannot: a plan and a run that were
// wrong in the same way would still agree with each other.
TEST_F(PlanToolTest, PlanOfSP1OverTheBaseInDetail) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  JsonValue plan = PlanJson(Spec("patch"), "patch", "yes");
  // Holds the JSON against the example in the documentation, so a member changed in one place has
  // to be changed in the other.
  ExpectJsonShape(plan, JsonDocumentedExample(std::string(KELVANE_SOURCE_DIR) + "/docs/plan.md"), "plan");
  EXPECT_EQ(plan["patch"].text, "SP1");
  EXPECT_EQ(plan["install_dir"].text, product);
  EXPECT_EQ(plan["product_version"].text, "7.1.0.3");
  EXPECT_FALSE(plan["already_installed"].boolean);
  EXPECT_TRUE(plan["stop_product"].boolean);
  EXPECT_EQ(plan["service"].text, "kelvane-sample");
  EXPECT_EQ(plan["lock"].text, lock_name);
  std::vector<std::string> summary;
  for (const JsonValue& c : plan["components"].items)
    summary.push_back(c["name"].text + " " + c["installed_revision"].text + "->" + c["new_revision"].text + " " +
                      c["action"].text + " " + c["archive"].text);
  // In the hive's child order, which the run follows too (above).
  EXPECT_EQ(summary, (std::vector<std::string>{"core 1->2 upgrade " + product + "/.backups/core-1.bak",
                                               "tools 1->2 upgrade " + product + "/.backups/tools-1.bak",
                                               "web 1->2 upgrade " + product + "/.backups/web-1.bak"}));
  // web\help.html is new: nothing of it is there to back up.
  std::vector<std::string> web_backup;
  // Looked up by name and not by position, so that only the check above depends on the order of
  // the components.
  for (const JsonValue& c : plan["components"].items)
    if (c["name"].text == "web")
      for (const JsonValue& file : c["files_backed_up"].items) web_backup.push_back(file.text);
  EXPECT_EQ(web_backup, (std::vector<std::string>{product + "/web/index.html", product + "/web/app.js"}));
  long long bytes = 0;
  // Adds up the bytes a second way: extracted files by their planned size, backed-up files by
  // their size on disk, as the JSON gives no size for them. The files on disk are still those of
  // the base, because only a plan was made.
  for (const JsonValue& c : plan["components"].items) {
    for (const JsonValue& file : c["extractions"].items) bytes += file["size"].Int();
    for (const JsonValue& file : c["files_backed_up"].items) bytes += std::filesystem::file_size(file.text);
  }
  EXPECT_EQ(plan["bytes_total"].Int(), bytes);
  EXPECT_TRUE(plan["problems"].items.empty());

  RunResult table = Plan(Spec("patch"), "patch", "yes");
  EXPECT_EQ(table.code, 0) << table.err;
  // The exact spacing is part of the check: the name is padded to 18 columns and the numbers are
  // aligned to the right under their headings.
  EXPECT_NE(table.out.find("core                       1    2    2  upgrade        2  " + product +
                           "/.backups/core-1.bak (2 files)\n"),
            std::string::npos)
      << table.out;
  // A script's command is shown as kelvane has it, so the directory has backslashes here although
  // the file paths of the table have slashes.
  EXPECT_NE(table.out.find("  PreInstall core: scripts\\pre-install.sh core " + WindowsPath(product)),
            std::string::npos)
      << table.out;
}

TEST_F(PlanToolTest, AlreadyInstalledPatchIsSaidSo) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  ASSERT_EQ(Install(Spec("patch"), "patch", "yes").code, 0);
  JsonValue plan = PlanJson(Spec("patch"), "patch", "yes");
  EXPECT_TRUE(plan["already_installed"].boolean);
  // Being installed already means that each component stays at its revision, not just that the
  // patch's name is on record.
  for (const JsonValue& c : plan["components"].items) EXPECT_EQ(c["action"].text, "reinstall") << c["name"].text;
  RunResult table = Plan(Spec("patch"), "patch", "yes");
  EXPECT_NE(table.out.find("SP1 is already installed; its files will be extracted again\n"), std::string::npos)
      << table.out;
}

// A patch of the recorded name whose components would change is no
// re-installation: the plan says so, and a silent run installs it.
TEST_F(PlanToolTest, ARecordedPatchWhoseComponentsChangeIsNotInstalledAlready) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  ASSERT_EQ(Install(Spec("patch"), "patch", "yes").code, 0);
  std::string changed = Spec("patch", {{"..tools\n...Revision=2", "..tools\n...Revision=3"}}, "patch-tools-3");
  JsonValue plan = PlanJson(changed, "patch", "yes");
  EXPECT_FALSE(plan["already_installed"].boolean);
  std::vector<std::string> actions;
  for (const JsonValue& c : plan["components"].items) actions.push_back(c["name"].text + " " + c["action"].text);
  // Only tools goes up, from 2 to 3. This one component is enough to make the patch count as not
  // installed, while the other two are still extracted again.
  EXPECT_EQ(actions, (std::vector<std::string>{"core reinstall", "tools upgrade", "web reinstall"}));

  RunResult run = Install(changed, "patch", "yes");
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  // The run was given no REINSTALL answer, so it would have ended with nothing done if it had
  // taken the patch for installed.
  EXPECT_EQ(run.out.find("already installed"), std::string::npos) << run.out;
  // kelvane extracted revision 3's files (it registers a patch's components once only).
  EXPECT_NE(ReadBytes(product + "/.manifest.hive").find("...3\n....Files\n.....tools\\status.sh=tools\\status.sh\n"),
            std::string::npos)
      << ReadBytes(product + "/.manifest.hive");
}

// A run that would be refused: the plan says why, on standard error and in
// "problems", and ends with 3; a usage error ends with 1. Nothing changes.
TEST_F(PlanToolTest, RefusedRunsAndUsageErrors) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  std::string patch = Spec("patch");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string problem;
  } cases[] = {
      {"no directory and none in the registry",
       {KELVANE_FRONTEND_BINARY, "--plan", "--json", patch},
       3,
       "no installation directory: none was given (INSTALLDIR) and the registry names none"},
      {"the version does not match",
       {KELVANE_FRONTEND_BINARY, "--plan", "--json", "--set", "INSTALLDIR=" + product,
        Spec("patch", {{"VersionMatch=7.1.*", "VersionMatch=8.*"}}, "v8")},
       3,
       "Failed to detect Kelvane Sample Server 7.1.0.3 in directory: " + product +
           ": the installed version is 7.1.0.3; the patch is for 8.* (VersionMatch)"},
      {"a prerequisite missing",
       {KELVANE_FRONTEND_BINARY, "--plan", "--json", "--set", "INSTALLDIR=" + product,
        Spec("patch", {{"....core=1", "....core=7"}}, "needs7")},
       3,
       "Missing prerequisite component: core rev 7"},
      {"the core product not installed",
       {KELVANE_FRONTEND_BINARY, "--plan", "--json", "--set", "INSTALLDIR=" + temp.path() + "/empty",
        "--set", "FORCE=yes", patch},
       3,
       "The required core product (Base) is not installed. Please check your installation directory."},
      {"a usage error", {KELVANE_FRONTEND_BINARY, "--set", "NOVALUE", "--dry-run", patch}, kExitUsage, ""},
  };
  // One installed base serves all the cases, which works because each is shown to leave the tree
  // as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = TreeText(temp.path());
    RunResult run = RunProgram(c.args, {.env = env});
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_EQ(TreeText(temp.path()), before);
    // A usage error ends before there is a plan, so it has no JSON to read and no reason to look
    // for.
    if (c.problem.empty()) continue;
    // The newline after the text makes sure that the message ends there and is not just the
    // beginning of a longer one.
    EXPECT_NE(run.err.find("kelvane-frontend: " + c.problem + "\n"), std::string::npos) << run.err;
    JsonValue plan;
    std::string error;
    ASSERT_TRUE(JsonParse(run.out, &plan, &error)) << error << run.out;
    std::vector<std::string> problems;
    for (const JsonValue& problem : plan["problems"].items) problems.push_back(problem.text);
    // The reason only has to be among the problems, as a refused run may have more than one.
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end()) << run.out;
  }
}

// A file the manifest records for the installed revision must go into its
// backup: gone, the run would fail after the product was stopped.
TEST_F(PlanToolTest, RecordedFileThatIsGoneIsAProblem) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  // The manifest still lists the file, so record and disk now disagree.
  std::filesystem::remove(product + "/lib/core.dat");
  RunResult run = Plan(Spec("patch"), "patch", "yes", {"--json"});
  EXPECT_EQ(run.code, 3) << run.out << run.err;
  std::string problem =
      "the file " + product + "/lib/core.dat that the manifest records for core revision 1 is missing: its backup would fail";
  EXPECT_NE(run.err.find("kelvane-frontend: " + problem + "\n"), std::string::npos) << run.err;
  // Runs the installation all the same, to show that the problem was real: it fails on the very
  // file that the plan named.
  RunResult install = Install(Spec("patch"), "patch", "yes");
  EXPECT_EQ(install.code, 1) << "the run fails as planned: " << install.out;
  EXPECT_NE(install.out.find("Archivelib: Failed to add lib\\core.dat to backup archive. error = 2"), std::string::npos)
      << install.out;
}

// The product's own account may plant a link where the manifest lies: it is
// not followed.
TEST_F(PlanToolTest, ManifestThatIsALinkIsNotFollowed) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  std::string manifest = product + "/.manifest.hive";
  // The manifest is moved and linked to, so its content is still valid and within reach. The
  // refusal can therefore only come from its being a link.
  std::filesystem::rename(manifest, temp.path() + "/elsewhere.hive");
  ASSERT_EQ(symlink((temp.path() + "/elsewhere.hive").c_str(), manifest.c_str()), 0);
  RunResult run = Plan(Spec("patch"), "patch", "yes", {"--json"});
  EXPECT_EQ(run.code, 3) << run.out << run.err;
  EXPECT_NE(run.err.find("the manifest " + product + "/.manifest.hive is a link, which is not followed"),
            std::string::npos)
      << run.err;
}

}  // namespace

// --- an interactive run on a terminal, with kelvane itself ---

struct Terminal {
  // Both stay -1 until the program is started. EndOfRun closes the descriptor and waits for the
  // process, so it has to be called once for each Terminal and nothing may be typed after it.
  pid_t pid = -1;
  int fd = -1;
  std::string shown;
  size_t seen = 0;  // how far the questions so far were answered
};

Terminal StartOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& cwd) {
  Terminal terminal;
  std::vector<std::string> environment;
  // The test's own environment comes first and the settings of env are added behind it.
  for (char** e = environ; *e; ++e) environment.push_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  // The pointers refer to the strings in args and environment, which must stay unchanged until the
  // program has started. execve takes pointers to non-const characters but does not write through
  // them, so the cast is sound.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string& setting : environment) envp.push_back(const_cast<char*>(setting.c_str()));
  envp.push_back(nullptr);
  // Gives the child a pseudo-terminal as its standard input, output and error, so that the front
  // end meets a terminal as it would with a person.
  terminal.pid = forkpty(&terminal.fd, nullptr, nullptr, nullptr);
  if (terminal.pid == 0) {
    // The child leaves by _exit, so it neither runs the test program's exit handlers nor writes
    // out its buffers a second time. 126 means that the directory could not be entered, 127 that
    // the program could not be started.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  EXPECT_GE(terminal.pid, 0) << strerror(errno);
  return terminal;
}

// Reads what the run shows until text appears after what was answered so
// far (false at the end of the output or after 60 s).
bool ShownUntil(Terminal* terminal, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Searches from the end of the last match in all the output so far, so a text that arrives in
    // two reads is still found. It also keeps "(Yes/No) [Yes]: " from matching a question that was
    // answered before.
    size_t at = terminal->shown.find(text, terminal->seen);
    if (at != std::string::npos) {
      terminal->seen = at + text.size();
      return true;
    }
    // The time left is worked out anew in each round, so a run that keeps printing cannot stretch
    // the limit of 60 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd fd = {terminal->fd, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(terminal->fd, buffer, sizeof buffer);
    // Covers the end of the output as well as an error; on Linux reading fails once the other side
    // of the terminal is closed.
    if (n <= 0) return false;
    terminal->shown.append(buffer, static_cast<size_t>(n));
  }
}

void Type(Terminal* terminal, const std::string& text) {
  // Checks that the whole answer was written; a part of it would leave the program waiting at its
  // question.
  ASSERT_EQ(write(terminal->fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The rest of the output, then the exit code (-1 when it does not end).
int EndOfRun(Terminal* terminal) {
  // A text that is not expected to appear makes ShownUntil read on to the end and collect
  // everything in shown, which the tests search afterwards.
  ShownUntil(terminal, std::string(1, '\0'));  // to the end of the output
  close(terminal->fd);
  // Asks 6000 times with 10 ms in between, about 60 s, so that a program that hangs fails the test
  // and does not block it.
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    if (waitpid(terminal->pid, &status, WNOHANG) == terminal->pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  // Killed and then waited for, so that neither a running program nor a zombie is left behind.
  kill(terminal->pid, SIGKILL);
  waitpid(terminal->pid, nullptr, 0);
  return -1;
}

class InteractivePlanTest : public PlanToolTest {
 protected:
  void SetUp() override {
    // The product, the lock and the environment are made there, and the installation below needs
    // all three.
    PlanToolTest::SetUp();
    ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
    // kelvane runs in the package: a copy, so that a stray write shows.
    package = temp.path() + "/package";
    // The copy lies below temp and is thus part of each TreeText, which the package in the source
    // directory would not be.
    std::filesystem::copy(Package("patch"), package, std::filesystem::copy_options::recursive);
    patch_spec = Spec("patch");
  }

  // Interactive, without an installation directory: kelvane asks for it.
  Terminal Start(std::vector<std::string> more = {}) {
    // No SILENT here, unlike in Args: the questions are what these tests are about. The log goes
    // to a directory outside temp, so writing it does not count as a change.
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--interactive",
                                     "--package", package, "--set", "logfile=" + logs.path() + "/install.log"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(patch_spec);
    // The front end is started in temp, which is why the relative answer "product" means the
    // test's product.
    return StartOnTerminal(args, env, temp.path());
  }

  // A silent run, its log kept with the others.
  RunResult Silent(const std::string& reinstall) {
    return Install(patch_spec, "patch", "yes",
                   {"--set", "REINSTALL=" + reinstall, "--set", "logfile=" + logs.path() + "/install.log"});
  }

  TempDir logs;  // the run's log, outside the tree that must stay as it was
  std::string package, patch_spec;
};

TEST_F(InteractivePlanTest, EndOfInputAtThePathQuestionChangesNothing) {
  std::string before = TreeText(temp.path());
  Terminal run = Start();
  ASSERT_TRUE(ShownUntil(&run, "Installation path: ")) << run.shown;
  // The character of Ctrl-D: typed on an empty line, the terminal turns it into an end of input.
  Type(&run, "\x04");
  // 4 is the exit code of a run that the person ended before any change, here and where a question
  // is declined.
  EXPECT_EQ(EndOfRun(&run), 4) << run.shown;
  EXPECT_NE(run.shown.find("The installation was cancelled before it changed anything."), std::string::npos)
      << run.shown;
  EXPECT_EQ(TreeText(temp.path()), before);
}

TEST_F(InteractivePlanTest, SummaryAndConfirmationBeforeTheProductIsStopped) {
  // Planned from the command line first, so that the interactive run's progress can be held
  // against a total it did not supply itself.
  RunResult planned = Plan(patch_spec, "patch", "yes", {"--json"});
  JsonValue plan;
  std::string error;
  ASSERT_TRUE(JsonParse(planned.out, &plan, &error)) << error;

  SCOPED_TRACE("declined: nothing changed");
  std::string before = TreeText(temp.path());
  Terminal declined = Start();
  ASSERT_TRUE(ShownUntil(&declined, "Installation path: ")) << declined.shown;
  Type(&declined, "product\n");  // relative: from the front end's directory, not kelvane's
  ASSERT_TRUE(ShownUntil(&declined, "(Yes/No) [Yes]: ")) << declined.shown;
  // An empty line takes the default shown in brackets.
  Type(&declined, "\n");
  ASSERT_TRUE(ShownUntil(&declined, "Go on? (Yes/No) [Yes]: ")) << declined.shown;
  // The terminal turns each newline of the output into a carriage return and a newline, hence the
  // \r\n in texts that run over the end of a line.
  EXPECT_NE(declined.shown.find("SP1 goes onto Kelvane Sample Server in " + product + ":\r\n"), std::string::npos)
      << declined.shown;
  EXPECT_NE(declined.shown.find("  core: upgrade (revision 1 -> 2), 2 files, backup " + product +
                                "/.backups/core-1.bak\r\n"),
            std::string::npos)
      << declined.shown;
  EXPECT_NE(declined.shown.find("is stopped first if it runs (service kelvane-sample)"), std::string::npos)
      << declined.shown;
  Type(&declined, "n\n");
  EXPECT_EQ(EndOfRun(&declined), 4) << declined.shown;
  EXPECT_NE(declined.shown.find("cancelled: the installation was not confirmed"), std::string::npos) << declined.shown;
  // Compared after the whole exchange, so neither the summary nor the declined question may have
  // left a file behind in the product or in the package.
  EXPECT_EQ(TreeText(temp.path()), before);
  // The diagnostic log went to the log file only.
  EXPECT_EQ(declined.shown.find("Checking for version: 7.1.*"), std::string::npos) << declined.shown;
  EXPECT_NE(ReadBytes(logs.path() + "/install.log").find("log: Checking for version: 7.1.*\n"), std::string::npos);

  SCOPED_TRACE("confirmed: installed where the answer was meant, with progress of the plan's totals");
  Terminal confirmed = Start();
  ASSERT_TRUE(ShownUntil(&confirmed, "Installation path: ")) << confirmed.shown;
  Type(&confirmed, "product\n");
  ASSERT_TRUE(ShownUntil(&confirmed, "(Yes/No) [Yes]: ")) << confirmed.shown;
  Type(&confirmed, "\n");
  ASSERT_TRUE(ShownUntil(&confirmed, "Go on? (Yes/No) [Yes]: ")) << confirmed.shown;
  Type(&confirmed, "y\n");
  EXPECT_EQ(EndOfRun(&confirmed), 0) << confirmed.shown;
  // The last file extracted brings the count to the plan's total.
  std::string total = plan["files_total"].text;
  // With a total of 11 this looks for "[11/11 files, ": the count must reach the total, neither
  // stopping short of it nor running past it.
  EXPECT_NE(confirmed.shown.find("  [" + total + "/" + total + " files, "), std::string::npos) << confirmed.shown;
  EXPECT_NE(confirmed.shown.find("] web: extracting web\\"), std::string::npos) << confirmed.shown;
  // Had the relative answer been taken from the directory kelvane works in, the product would have
  // been installed here.
  EXPECT_FALSE(std::filesystem::exists(package + "/product")) << "kelvane wrote below its own directory";
  EXPECT_NE(ReadBytes(product + "/.manifest.hive").find("SP1"), std::string::npos);
  std::string log = ReadBytes(logs.path() + "/install.log");
  // The phases of the confirmed run, in order and without their times: a
  // component's backup is its own, not the time of the extractions before it.
  std::string phases;
  // Starts at the last "frontend: staged " in the log, so phases logged before it are left out.
  // Each round takes the name between "frontend: phase ", 16 characters long, and the next ": ",
  // and goes on from there.
  for (size_t at = log.rfind("frontend: staged "); (at = log.find("frontend: phase ", at)) != std::string::npos;) {
    size_t name = at + 16;
    at = log.find(": ", name);
    phases += log.substr(name, at - name) + "; ";
  }
  EXPECT_EQ(phases,
            "scripts core; backing up core; extracting core; backing up tools; extracting tools; backing up web; "
            "extracting web; scripts web; scripts core; ")
      << log;
}

// What the plan finds wrong is shown before the product is stopped; the
// question's default ends the run with nothing changed.
TEST_F(InteractivePlanTest, ProblemsOfThePlanAreShownAndAsked) {
  std::filesystem::remove(product + "/lib/core.dat");
  std::string before = TreeText(temp.path());
  // Directory and backup are given, so the run gets to the plan's findings without asking for
  // them.
  Terminal run = Start({"--set", "INSTALLDIR=" + product, "--set", "BACKUP=yes"});
  ASSERT_TRUE(ShownUntil(&run, "The plan of this run found:\r\n  the file " + product +
                                   "/lib/core.dat that the manifest records for core revision 1 is missing"))
      << run.shown;
  ASSERT_TRUE(ShownUntil(&run, "Go on anyway? (Yes/No) [No]: ")) << run.shown;
  // An empty line takes the default, which is No here, whereas the confirmation of a plan without
  // problems defaults to Yes.
  Type(&run, "\n");
  EXPECT_EQ(EndOfRun(&run), 4) << run.shown;
  EXPECT_EQ(TreeText(temp.path()), before);
}

// A patch installed already: said so and asked; no, the default, changes
// nothing and has its own exit code. REINSTALL=no answers it beforehand.
TEST_F(InteractivePlanTest, ReinstallIsAskedAndNoChangesNothing) {
  ASSERT_EQ(Install(patch_spec, "patch", "yes").code, 0);
  // Taken after the patch was installed, and used again for the silent runs below, which must not
  // change anything either.
  std::string before = TreeText(temp.path());
  Terminal run = Start({"--set", "INSTALLDIR=" + product, "--set", "BACKUP=yes"});
  ASSERT_TRUE(ShownUntil(&run, "SP1 is already installed; its files will be extracted again.")) << run.shown;
  ASSERT_TRUE(ShownUntil(&run, "Install SP1 again? (Yes/No) [No]: ")) << run.shown;
  Type(&run, "\n");
  // 5 sets "installed already, nothing done" apart from 4, a run that was cancelled.
  EXPECT_EQ(EndOfRun(&run), 5) << run.shown;
  EXPECT_NE(run.shown.find("SP1 is already installed; nothing was changed."), std::string::npos) << run.shown;
  EXPECT_EQ(TreeText(temp.path()), before);

  RunResult silent = Silent("no");
  EXPECT_EQ(silent.code, 5) << silent.out << silent.err;
  EXPECT_EQ(TreeText(temp.path()), before);
  // Not asked and not told to: nothing is done, kelvane is not even started,
  // and the log is left as it was too.
  std::string log_before = ReadBytes(logs.path() + "/install.log");
  RunResult unasked = Install(patch_spec, "patch", "yes", {"--set", "logfile=" + logs.path() + "/install.log"});
  EXPECT_EQ(unasked.code, kExitNothingToDo) << unasked.out << unasked.err;
  // Compared as a whole and not searched, so any further line of output would be noticed.
  EXPECT_EQ(unasked.out, "SP1 is already installed; nothing was changed.\n");
  EXPECT_EQ(unasked.err, "kelvane-frontend: warning: " + patch_spec +
                             ": not signed, and no trusted key is configured; its files are not checked\n");
  EXPECT_EQ(TreeText(temp.path()), before);
  EXPECT_EQ(ReadBytes(logs.path() + "/install.log"), log_before);
  // Comes last because it is the one run here that does install something; the snapshot taken at
  // the start is not compared after it.
  RunResult again = Silent("yes");
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("SP1 is already installed; its files will be extracted again.\n"), std::string::npos)
      << again.out;
}
