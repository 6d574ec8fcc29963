// Whole runs of kelvane-frontend --plan on the sample product of examples/:
// the plan is held against what the installation then does, as its
// transcript and log record it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/json_reader.h"
#include "support/json_shape.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string Host(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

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
  if (at == std::string::npos) return std::string();
  at += key.size() + 2;
  return line.substr(at, line.find('\'', at) - at);
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// What the front end was asked to do, in the order kelvane asked: the
// archives announced, the files extracted and each component's status.
std::vector<std::string> DoneInDialogue(const std::string& transcript) {
  std::vector<std::string> done;
  for (const std::string& line : Lines(transcript)) {
    if (StartsWith(line, "> <JOURNAL ") && line.find(".bak'") != std::string::npos)
      done.push_back("archive " + Host(Attribute(line, "file")));
    if (StartsWith(line, "> <EXTRACTFILE "))
      done.push_back("extract " + Attribute(line, "src") + " -> " + Host(Attribute(line, "dest")));
    size_t status = line.find("<VERBOSEMESSAGE '[revision ");
    if (status != std::string::npos) {
      std::string text = line.substr(status + 17);
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, "'>") == 0) text.resize(text.size() - 2);
      done.push_back("status " + text);
    }
  }
  return done;
}

// The same from the plan, by each component's case.
std::vector<std::string> PlannedDialogue(const JsonValue& plan) {
  std::vector<std::string> planned;
  for (const JsonValue& c : plan["components"].items) {
    std::string action = c["action"].text;
    std::string archive = c["archive"].kind == JsonValue::kString ? "archive " + c["archive"].text : "";
    if (action != "archive" && !archive.empty()) planned.push_back(archive);
    for (const JsonValue& file : c["extractions"].items)
      planned.push_back("extract " + file["source"].text + " -> " + file["destination"].text);
    if (action == "archive") planned.push_back(archive);
    std::string status = "status [revision " + c["new_revision"].text + ", was " + c["installed_revision"].text +
                         ", now " + c["now_revision"].text;
    planned.push_back(status);
  }
  return planned;
}

// kelvane's log of the run: the scripts started and the files archived.
std::vector<std::string> DoneInLog(const std::string& log) {
  std::vector<std::string> done;
  for (const std::string& line : Lines(log)) {
    if (StartsWith(line, "log: Executing script ")) done.push_back("script " + line.substr(22));
    if (StartsWith(line, "log: \tArchiving `") && line.size() > 5 && line.compare(line.size() - 5, 5, " - OK") == 0) {
      std::string rest = line.substr(17, line.size() - 17 - 5);
      size_t quote = rest.find("' to ");
      done.push_back("archived " + Host(rest.substr(0, quote)) + " into " + Host(rest.substr(quote + 5)));
    }
  }
  return done;
}

std::vector<std::string> PlannedLog(const JsonValue& plan) {
  std::vector<std::string> planned;
  auto script = [&](const JsonValue& s) {
    planned.push_back("script " + s["command"].text + " in directory " + s["directory"].text + ".");
  };
  for (const JsonValue& s : plan["scripts"].items)
    if (s["kind"].text == "Detection") script(s);
  for (const JsonValue& c : plan["components"].items) {
    for (const JsonValue& s : c["scripts"].items)
      if (s["kind"].text == "PreInstall") script(s);
    for (const JsonValue& file : c["files_backed_up"].items)
      planned.push_back("archived " + file.text + " into " + c["archive"].text);
  }
  for (const JsonValue& s : plan["scripts"].items)
    if (s["kind"].text == "PostInstall") script(s);
  return planned;
}

class PlanToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product = temp.path() + "/product";
    WriteFile(product + "/conf/server.conf", "# as shipped\nport=7100\n");
    WriteFile(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY));
    chmod((product + "/bin/kelvane-sample-server").c_str(), 0755);
    std::filesystem::create_directories(temp.path() + "/system");
    static int count = 0;
    lock_name = "KelvanePlanTest." + std::to_string(getpid()) + "." + std::to_string(++count);
    env = {"KELVANE_SYSTEM_DIR=" + temp.path() + "/system", "KELVANE_REGISTRY=" + temp.path() + "/registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
  }

  // An example spec file with a lock of this test's own, so that no other
  // run's product is stopped; edits as (from, to) pairs.
  std::string Spec(const std::string& name, std::vector<std::pair<std::string, std::string>> edits = {},
                   const std::string& as = "") {
    std::string text = ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/" + name + ".hive");
    edits.push_back({"LockName=KelvaneSampleServer", "LockName=" + lock_name});
    for (const auto& [from, to] : edits) text = Replaced(text, from, to);
    std::string path = temp.path() + "/" + (as.empty() ? name : as) + ".hive";
    WriteFile(path, text);
    return path;
  }

  std::string Package(const std::string& name) { return std::string(KELVANE_SOURCE_DIR) + "/examples/package/" + name; }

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

  RunResult Plan(const std::string& spec, const std::string& package, const std::string& backup,
                 std::vector<std::string> more = {}) {
    more.insert(more.begin(), "--plan");
    return RunProgram(Args(spec, package, backup, more), {.env = env});
  }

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
  void ExpectPlanIsWhatRunDoes(const std::string& spec, const std::string& package, const std::string& backup) {
    std::string before = TreeText(temp.path());
    JsonValue plan = PlanJson(spec, package, backup);
    EXPECT_EQ(TreeText(temp.path()), before) << "the plan changed something";
    std::string transcript = temp.path() + "/run.transcript", log = temp.path() + "/run.log";
    RunResult run = Install(spec, package, backup, {"--transcript", transcript, "--set", "logfile=" + log});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(DoneInDialogue(ReadBytes(transcript)), PlannedDialogue(plan));
    EXPECT_EQ(DoneInLog(ReadBytes(log)), PlannedLog(plan));
    size_t extracted = 0, archived = 0;
    for (const std::string& done : DoneInDialogue(ReadBytes(transcript))) extracted += StartsWith(done, "extract ");
    for (const std::string& done : DoneInLog(ReadBytes(log))) archived += StartsWith(done, "archived ");
    EXPECT_EQ(plan["files_total"].Int(), static_cast<long long>(extracted + archived));
    std::filesystem::remove(transcript);
    std::filesystem::remove(log);
  }

  TempDir temp;
  std::string product, lock_name;
  std::vector<std::string> env;
};

TEST_F(PlanToolTest, PlanOfEachRunIsWhatTheInstallationThenDoes) {
  SCOPED_TRACE("the base on a product without a manifest, backups on");
  ExpectPlanIsWhatRunDoes(Spec("base"), "base", "yes");
  SCOPED_TRACE("SP1 over the base");
  ExpectPlanIsWhatRunDoes(Spec("patch"), "patch", "yes");
  SCOPED_TRACE("SP1 again: the same files extracted again");
  ExpectPlanIsWhatRunDoes(Spec("patch"), "patch", "yes");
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
  ASSERT_EQ(plan["components"].items.size(), 3u);
  EXPECT_EQ(plan["components"].items[0]["action"].text, "skip");
  EXPECT_TRUE(plan["components"].items[0]["files_extract"].items.empty());
  ExpectPlanIsWhatRunDoes(older, "patch", "no");
}

TEST_F(PlanToolTest, PlanOfSP1OverTheBaseInDetail) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  JsonValue plan = PlanJson(Spec("patch"), "patch", "yes");
  JsonExpectShape(plan, JsonDocumentedShape(std::string(KELVANE_SOURCE_DIR) + "/docs/plan.md"), "plan");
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
  for (const JsonValue& c : plan["components"].items)
    if (c["name"].text == "web")
      for (const JsonValue& file : c["files_backed_up"].items) web_backup.push_back(file.text);
  EXPECT_EQ(web_backup, (std::vector<std::string>{product + "/web/index.html", product + "/web/app.js"}));
  long long bytes = 0;
  for (const JsonValue& c : plan["components"].items) {
    for (const JsonValue& file : c["extractions"].items) bytes += file["size"].Int();
    for (const JsonValue& file : c["files_backed_up"].items) bytes += std::filesystem::file_size(file.text);
  }
  EXPECT_EQ(plan["bytes_total"].Int(), bytes);
  EXPECT_TRUE(plan["problems"].items.empty());

  RunResult table = Plan(Spec("patch"), "patch", "yes");
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("core                       1    2    2  upgrade        2  " + product +
                           "/.backups/core-1.bak (2 files)\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("  PreInstall core: scripts\\pre-install.sh core " + WindowsPath(product)),
            std::string::npos)
      << table.out;
}

TEST_F(PlanToolTest, AlreadyInstalledPatchIsSaidSo) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  ASSERT_EQ(Install(Spec("patch"), "patch", "yes").code, 0);
  JsonValue plan = PlanJson(Spec("patch"), "patch", "yes");
  EXPECT_TRUE(plan["already_installed"].boolean);
  for (const JsonValue& c : plan["components"].items) EXPECT_EQ(c["action"].text, "reinstall") << c["name"].text;
  RunResult table = Plan(Spec("patch"), "patch", "yes");
  EXPECT_NE(table.out.find("SP1 is already installed; its files will be extracted again\n"), std::string::npos)
      << table.out;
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
       "Failed to detect Kelvane Sample Server 7.1.0.3 in directory: " + WindowsPath(product)},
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
      {"a usage error", {KELVANE_FRONTEND_BINARY, "--set", "NOVALUE", "--dry-run", patch}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = TreeText(temp.path());
    RunResult run = RunProgram(c.args, {.env = env});
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_EQ(TreeText(temp.path()), before);
    if (c.problem.empty()) continue;
    EXPECT_NE(run.err.find("kelvane-frontend: " + c.problem + "\n"), std::string::npos) << run.err;
    JsonValue plan;
    std::string error;
    ASSERT_TRUE(JsonParse(run.out, &plan, &error)) << error << run.out;
    std::vector<std::string> problems;
    for (const JsonValue& problem : plan["problems"].items) problems.push_back(problem.text);
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end()) << run.out;
  }
}

// The product's own account may plant a link where the manifest lies: it is
// not followed.
TEST_F(PlanToolTest, ManifestThatIsALinkIsNotFollowed) {
  ASSERT_EQ(Install(Spec("base"), "base", "yes").code, 0);
  std::string manifest = product + "/.manifest.hive";
  std::filesystem::rename(manifest, temp.path() + "/elsewhere.hive");
  ASSERT_EQ(symlink((temp.path() + "/elsewhere.hive").c_str(), manifest.c_str()), 0);
  RunResult run = Plan(Spec("patch"), "patch", "yes", {"--json"});
  EXPECT_EQ(run.code, 3) << run.out << run.err;
  EXPECT_NE(run.err.find("the manifest " + WindowsPath(product) + "\\.manifest.hive is a link, which is not followed"),
            std::string::npos)
      << run.err;
}

}  // namespace
