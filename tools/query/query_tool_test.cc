// Whole runs of kelvane-query on the sample product of examples/, installed
// through kelvane-frontend and kelvane as a user installs it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exit_codes.h"
#include "support/files.h"
#include "support/json_reader.h"
#include "support/json_shape.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Reads four bytes as a little-endian number, whatever the byte order or alignment rules of the
// machine: 10 01 00 00 in hex is 16 + 256 = 272. The bytes are taken as unsigned, or those above
// 0x7f would be sign-extended and spoil the higher bits. Gives 0 when fewer than four bytes are
// left.
uint32_t Le32(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The entry names of a backup archive, read from its index here.
std::vector<std::string> ArchiveNames(const std::string& path) {
  // Reads the archive without the tool's help, so that the tool's entry lists are checked against
  // a second reader. A file too short or with an impossible index gives an empty list, not a
  // failure.
  std::vector<std::string> names;
  std::string bytes = ReadBytes(path);
  if (bytes.size() < 8) return names;
  // The last four bytes say how far before the end of the file the index starts. That distance
  // covers the entry count and these four bytes too, so 8 means an index without entries, and more
  // than the file's size would make the subtraction below wrap around.
  uint32_t tail = Le32(bytes, bytes.size() - 4);
  if (tail <= 8 || tail > bytes.size()) return names;
  size_t at = bytes.size() - tail;
  uint32_t count = Le32(bytes, at);
  at += 4;
  // The bounds check ends the loop when the count promises more entries than there are bytes. It
  // also keeps the start given to substr within the string, which would throw otherwise; a length
  // that is too large is merely cut.
  for (uint32_t i = 0; i < count && at + 4 <= bytes.size(); ++i) {
    uint32_t length = Le32(bytes, at);
    names.push_back(bytes.substr(at + 4, length));
    // An entry is its name's length, the name and 16 bytes that are skipped here: for
    // web\index.html, 4 + 14 + 16 = 34 bytes to the next one.
    at += 4 + length + 16;
  }
  return names;
}

// Keeps the order of the array, so comparing the result with ArchiveNames checks the order as
// well.
std::vector<std::string> Texts(const JsonValue& array) {
  std::vector<std::string> texts;
  for (const JsonValue& item : array.items) texts.push_back(item.text);
  return texts;
}

// Takes a copy, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The example document of docs/query.md.
JsonValue DocumentedShape() { return JsonDocumentedExample(std::string(KELVANE_SOURCE_DIR) + "/docs/query.md"); }

void ExpectShape(const JsonValue& got, const JsonValue& documented, const std::string& where) {
  ExpectJsonShape(got, documented, where);
}

// Gives each test a machine of its own below a temporary directory: the product's directory, the
// system directory with the catalog, and the registry file. Every program is started with the
// environment that points there. A test installs through the real programs, may then change files
// on disk, and looks at what kelvane-query prints and returns.
class QueryToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product = temp.path() + "/product";
    // This file is there before the base is installed, so core-0.bak has something to keep.
    // BackupsKeepTheModesOfTheFiles relies on its mode 0640.
    WriteMode(product + "/conf/server.conf", "# as shipped\nport=7100\n", 0640);
    WriteMode(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
    std::filesystem::create_directories(temp.path() + "/system");
    // The process id keeps apart test programs that run at the same time, the counter the tests
    // within one process: the second test of process 4321 gets KelvaneQueryTest.4321.2.
    static int count = 0;
    lock_name = "KelvaneQueryTest." + std::to_string(getpid()) + "." + std::to_string(++count);
    // With /bin/false in place of systemctl, the service manager of the machine running the tests
    // is left alone.
    env = {"KELVANE_SYSTEM_DIR=" + temp.path() + "/system", "KELVANE_REGISTRY=" + temp.path() + "/registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
  }

  // The example spec file with a lock of this test's own, so that no other
  // run's product is stopped.
  std::string Spec(const std::string& name) {
    std::string text = ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/" + name + ".hive");
    std::string path = temp.path() + "/" + name + ".hive";
    // The changed copy goes to the temporary directory, so the example in the source tree stays as
    // it is.
    WriteFile(path, Replaced(text, "LockName=KelvaneSampleServer", "LockName=" + lock_name));
    return path;
  }

  // Runs one silent installation into the product directory. ASSERT_EQ leaves only this helper
  // when the run fails: the test is marked as failed, but its caller goes on with the next step.
  void Install(const std::string& spec, const std::string& package, const std::string& backup) {
    RunResult run = RunProgram({KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package",
                                std::string(KELVANE_SOURCE_DIR) + "/examples/package/" + package, "--set",
                                "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set", "BACKUP=" + backup,
                                "--set", "LOCALONLY=no", Spec(spec)},
                               {.env = env});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }

  // The base has to go first, since SP1 replaces its revisions. The base is installed with backups
  // in either case, so the archives ending in -0 exist; sp1_backup decides about those ending in
  // -1, which taking SP1 off needs.
  void InstallBaseAndSP1(const std::string& sp1_backup = "yes") {
    Install("base", "base", "yes");
    Install("patch", "patch", sp1_backup);
  }

  // Runs in the temporary directory, which is what makes the relative argument "product" name the
  // installation.
  RunResult Query(const std::vector<std::string>& args, std::vector<std::string> more_env = {}) {
    std::vector<std::string> command = {KELVANE_QUERY_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> environment = env;
    environment.insert(environment.end(), more_env.begin(), more_env.end());
    return RunProgram(command, {.env = environment, .cwd = temp.path()});
  }

  // The --json document of the run; a test failure when it is not strict JSON.
  JsonValue QueryJson(const std::vector<std::string>& args, int expected_code = 0) {
    // Uses EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After
    // output that does not parse, the test goes on with whatever the document holds, so callers
    // check sizes before they index.
    std::vector<std::string> with_json = {"--json"};
    with_json.insert(with_json.end(), args.begin(), args.end());
    RunResult run = Query(with_json);
    EXPECT_EQ(run.code, expected_code) << run.err;
    JsonValue document;
    std::string error;
    EXPECT_TRUE(JsonParse(run.out, &document, &error)) << error << " in:\n" << run.out;
    return document;
  }

  TempDir temp;
  // The installation directory with forward slashes, as the tool prints it. The manifest and the
  // catalog hold paths in Windows form, so tests that edit them convert with WindowsPath.
  std::string product, lock_name;
  std::vector<std::string> env;
};

// Each expected line is searched for on its own, with its exact column spacing, so lines may be
// added between them without breaking the test.
TEST_F(QueryToolTest, SampleBaseAndSP1AsText) {
  InstallBaseAndSP1();
  RunResult all = Query({});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.err, "");
  // The numbers hang together: core-1.bak gives 2 files back, web-1.bak 2 and tools-1.bak 1, which
  // makes the 5 restored. web grows from 2 files to 3 with SP1, and the added one is the 1
  // deleted.
  for (const std::string& line : std::vector<std::string>{
           "Kelvane Sample Server\n",
           "  Version                 7.1.0.3\n",
           "  Installation directory  " + product + "\n",
           "  Backup directory        " + product + "/.backups\n",
           "  Manifest                " + product + "/.manifest.hive\n",
           "  Service                 kelvane-sample\n",
           "  Lock                    " + lock_name + "\n",
           "    Base  core 1, web 1, tools 1\n",
           "    SP1   core 2, tools 2, web 2\n",
           "    web    revision 2 installed\n",
           "           revision 1: used by 1 patch, 2 files\n",
           "           revision 2: used by 1 patch, 3 files\n",
           "    core-0.bak   1 entry, verifies\n",
           "    core-1.bak   2 entries, verifies\n",
           "    web-0.bak    0 entries, verifies\n",
           "    tools-1.bak  1 entry, verifies\n",
           "    Base  can be taken off now: nothing changes on disk, only the records\n",
           "    SP1   can be taken off now: web 2 -> 1, tools 2 -> 1, core 2 -> 1; 5 files restored, 1 deleted; "
           "the product is stopped\n",
       })
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "in:\n" << all.out;
  // A sound installation must give no warning at all; the manifest test further down checks the
  // cases that do.
  EXPECT_EQ(all.out.find("Warning"), std::string::npos) << all.out;

  // The same installation by its directory, relative or not, and by its
  // product name in the catalog.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {product}, {"product"}, {product + "/"}, {"./product/../product"}, {"Kelvane Sample Server"}}) {
    RunResult one = Query(args);
    EXPECT_EQ(one.code, 0) << args[0] << one.err;
    // The whole output is compared, so every spelling must also be printed as the same full
    // directory, without a trailing slash or a .. in it.
    EXPECT_EQ(one.out, all.out) << args[0];
  }

  RunResult files = Query({"files", product, "web"});
  ASSERT_EQ(files.code, 0) << files.err;
  // Cuts out the first line. Without any newline, npos + 1 wraps around to 0 and the empty string
  // fails the comparison.
  EXPECT_EQ(files.out.substr(0, files.out.find('\n') + 1),
            "web revision 2 of Kelvane Sample Server in " + product + ": 3 files\n");
  // index.html comes from a package file of another name, so its line names that file. The other
  // two lines must end right after the path.
  for (const std::string& line :
       {"  web\\index.html  " + product + "/web/index.html  (package file web\\index-7.1.1.html)\n",
        "  web\\help.html   " + product + "/web/help.html\n", "  web\\app.js      " + product + "/web/app.js\n"})
    EXPECT_NE(files.out.find(line), std::string::npos) << line << "in:\n" << files.out;
}

TEST_F(QueryToolTest, SampleBaseAndSP1AsJsonOfTheDocumentedShape) {
  InstallBaseAndSP1();
  JsonValue document = QueryJson({});
  ExpectShape(document, DocumentedShape(), "");
  EXPECT_EQ(document["catalog"].text, temp.path() + "/system/orvpatches.hive");
  EXPECT_TRUE(document["errors"].items.empty());
  // Stops the test here if the count is wrong, as the next line would otherwise index past the
  // end. The same holds for the other ASSERT_EQ checks on sizes.
  ASSERT_EQ(document["products"].items.size(), 1u);
  const JsonValue& p = document["products"].items[0];
  EXPECT_EQ(p["name"].text, "Kelvane Sample Server");
  EXPECT_EQ(p["catalog_name"].text, "Kelvane Sample Server");
  EXPECT_EQ(p["install_dir"].text, product);
  EXPECT_EQ(p["backup_dir"].text, product + "/.backups");
  EXPECT_EQ(p["lock"].text, lock_name);

  // Every archive in the backup directory, and whether it verifies.
  std::vector<std::string> on_disk, shown;
  // Compares in both directions: an archive on disk that is not shown fails, and so does one shown
  // that is not on disk. Directory iteration has no fixed order, hence the sorting.
  for (const auto& entry : std::filesystem::directory_iterator(product + "/.backups"))
    on_disk.push_back(entry.path().filename().string());
  for (const JsonValue& archive : p["archives"].items) {
    shown.push_back(archive["name"].text);
    EXPECT_TRUE(archive["verifies"].boolean) << archive["name"].text;
    // The count comes from the index as read by ArchiveNames, not from a fixed number, so it holds
    // when the sample gains files.
    EXPECT_EQ(archive["entries"].Int(), static_cast<long long>(ArchiveNames(archive["path"].text).size()));
  }
  EXPECT_EQ(Sorted(shown), Sorted(on_disk));

  // SP1 goes back to the base: each component's archive restored whole,
  // the file SP1 added deleted.
  ASSERT_EQ(p["patches"].items.size(), 2u);
  // Patches stand in the manifest's order, so the base is item 0 and SP1 item 1.
  const JsonValue& sp1 = p["patches"].items[1];
  EXPECT_EQ(sp1["name"].text, "SP1");
  const JsonValue& removal = sp1["removal"];
  EXPECT_TRUE(removal["possible"].boolean);
  EXPECT_TRUE(removal["stop_product"].boolean);
  EXPECT_FALSE(removal["removes_product"].boolean);
  ASSERT_EQ(removal["components"].items.size(), 3u);
  for (const JsonValue& step : removal["components"].items) {
    SCOPED_TRACE(step["component"].text);
    EXPECT_EQ(step["from"].Int(), 2);
    EXPECT_EQ(step["to"].Int(), 1);
    EXPECT_EQ(step["archive"].text, product + "/.backups/" + step["component"].text + "-1.bak");
    // The plan must restore every entry of the archive, in the archive's order, and not just some
    // of them.
    EXPECT_EQ(Texts(step["restore"]), ArchiveNames(step["archive"].text));
    // Only web has a file that revision 1 lacks. Restoring the archive would leave it behind, so
    // the plan has to delete it; for the other components the list must be empty.
    std::vector<std::string> deleted = step["component"].text == "web" ? std::vector<std::string>{"web\\help.html"}
                                                                        : std::vector<std::string>{};
    EXPECT_EQ(Texts(step["delete"]), deleted);
  }
  // The base stays while SP1 uses higher revisions of all it uses.
  const JsonValue& base = p["patches"].items[0]["removal"];
  // Possible with no component steps is the JSON side of the text "nothing changes on disk, only
  // the records": all three components are listed as unchanged.
  EXPECT_TRUE(base["possible"].boolean);
  EXPECT_TRUE(base["components"].items.empty());
  EXPECT_EQ(base["unchanged"].items.size(), 3u);

  JsonValue files = QueryJson({"files", "Kelvane Sample Server", "core"});
  EXPECT_EQ(files["revision"].Int(), 2);
  ASSERT_EQ(files["files"].items.size(), 2u);
  // The name is the recorded one with backslashes, the path the real one: lib\core.dat lies at
  // lib/core.dat below the product directory.
  EXPECT_EQ(files["files"].items[0]["path"].text, product + "/" + Replaced(files["files"].items[0]["name"].text, "\\", "/"));
}

// What a way back needs is kept: the tool of the base, executable, comes
// back from its archive with its mode.
TEST_F(QueryToolTest, BackupsKeepTheModesOfTheFiles) {
  InstallBaseAndSP1();
  struct stat st;
  ASSERT_EQ(stat((product + "/tools/status.sh").c_str(), &st), 0);
  // Makes sure that the installed tool is executable to begin with; this copy is the one SP1
  // installed, while the archive holds the base's.
  ASSERT_EQ(st.st_mode & 0777, 0755u);
  std::string restored = temp.path() + "/restored";
  // Extracted with the archive program into an empty place, so the mode found there can only come
  // from the archive.
  RunResult extract = RunProgram({KELVANE_ARCHIVE_BINARY, "extract", product + "/.backups/tools-1.bak", restored});
  ASSERT_EQ(extract.code, 0) << extract.err;
  ASSERT_EQ(stat((restored + "/tools/status.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Goes into the same directory as the first archive; the two files checked lie in different
  // folders, tools and conf. core-0.bak holds what was there before the base, here the file
  // written by SetUp.
  RunResult conf = RunProgram({KELVANE_ARCHIVE_BINARY, "extract", product + "/.backups/core-0.bak", restored});
  ASSERT_EQ(conf.code, 0) << conf.err;
  ASSERT_EQ(stat((restored + "/conf/server.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the product's own configuration, as it was before the base";
}

TEST_F(QueryToolTest, WithoutBackupsThePlanSaysWhySP1CannotBeTakenOff) {
  // Only SP1 goes without backups, so exactly the three archives that lead back to revision 1 are
  // missing.
  InstallBaseAndSP1("no");
  RunResult text = Query({product});
  // A patch that cannot be taken off is an answer and not a failure of the query, so the exit code
  // stays 0.
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("    SP1   cannot be taken off now:\n"), std::string::npos) << text.out;
  for (const char* component : {"core", "web", "tools"}) {
    std::string line = std::string("            the backup archive ") + component + "-1.bak, needed to put " +
                       component + " back to revision 1, is missing from the backup directory\n";
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "in:\n" << text.out;
  }
  // The two spaces after the name occur in a row of the archive list. The problem lines name the
  // same archive followed by a comma, so they do not match.
  EXPECT_EQ(text.out.find("core-1.bak  "), std::string::npos) << "no such archive is listed";

  JsonValue document = QueryJson({product});
  ExpectShape(document, DocumentedShape(), "");
  const JsonValue& removal = document["products"].items[0]["patches"].items[1]["removal"];
  EXPECT_FALSE(removal["possible"].boolean);
  std::vector<std::string> problems = Texts(removal["problems"]);
  // Three problems in all, and below each archive is named in exactly one of them, so none is
  // reported twice or left out.
  ASSERT_EQ(problems.size(), 3u);
  for (const char* archive : {"core-1.bak", "web-1.bak", "tools-1.bak"})
    EXPECT_EQ(std::count_if(problems.begin(), problems.end(),
                            [&](const std::string& p) { return p.find(archive) != std::string::npos; }),
              1)
        << archive;
}

TEST_F(QueryToolTest, DamagedArchiveIsNamedAndStopsTheRemoval) {
  InstallBaseAndSP1();
  std::string path = product + "/.backups/core-1.bak";
  std::string bytes = ReadBytes(path);
  // XOR with a value other than zero changes the byte whatever it was; writing a fixed value might
  // leave it the same. The byte belongs to an entry's data and not to the index at the end, so the
  // tool can still name the damaged entry.
  bytes[20] = static_cast<char>(bytes[20] ^ 0x5a);
  WriteBytes(path, bytes);
  RunResult text = Query({product});
  // Damage in an archive is part of what is shown, so the run itself still succeeds.
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("    core-1.bak   does not verify: its entry lib\\core.dat: data damaged"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("the backup archive core-1.bak, needed to put core back to revision 1, does not verify"),
            std::string::npos)
      << text.out;
  JsonValue document = QueryJson({product});
  const JsonValue& product_json = document["products"].items[0];
  for (const JsonValue& archive : product_json["archives"].items) {
    // The other archives must still verify and have a null problem: one damaged archive does not
    // affect how the rest are shown.
    bool damaged = archive["name"].text == "core-1.bak";
    EXPECT_EQ(archive["verifies"].boolean, !damaged) << archive["name"].text;
    EXPECT_EQ(archive["problem"].kind, damaged ? JsonValue::kString : JsonValue::kNull);
  }
  // One bad archive is enough to make the whole removal impossible, although web and tools could
  // still be restored.
  EXPECT_FALSE(product_json["patches"].items[1]["removal"]["possible"].boolean);
}

// The product's own account can write the manifest: nothing it writes
// there makes the tool read or show a place outside the installation as if
// it were inside, and any byte in a name still gives valid JSON.
TEST_F(QueryToolTest, AManifestCannotLeadOutOfTheInstallation) {
  InstallBaseAndSP1();
  WriteFile(temp.path() + "/outside.hive", "Product\n.LongName=Read from outside\n");
  std::string elsewhere = temp.path() + "/elsewhere";
  // The copied archives are whole, so if the tool leaves them unread, it is because of where they
  // lie and not because of what they hold.
  std::filesystem::copy(product + "/.backups", elsewhere);
  std::string manifest = ReadBytes(product + "/.manifest.hive");
  // Had the include been followed, the product's LongName from the other file could turn up in the
  // output, which is checked for below.
  manifest = "#include " + temp.path() + "/outside.hive\n" + manifest;
  // Walks down the manifest from the inside out: the component core, its revision 2, then that
  // revision's Files. If a step finds nothing, the next search starts at npos and finds nothing
  // either, so the one ASSERT below covers all three.
  size_t record = manifest.find("....Files\n", manifest.find("...2\n", manifest.find("\n.core\n")));
  ASSERT_NE(record, std::string::npos) << manifest;
  // 10 is the length of "....Files" with its newline, so the records go in as the first ones under
  // it. One leaves the installation through .. and the other by an absolute path, as the two are
  // refused with different reasons.
  manifest.insert(record + 10, ".....evil=..\\..\\outside.hive\n.....abs=" + temp.path() + "/outside.hive\n");
  // The patch name mixes three cases: the control character 0x01, the valid UTF-8 pair c3 a9, and
  // a lone e9, which is not valid UTF-8.
  manifest = Replaced(manifest, "\nPatches\n", "\nPatches\n.SP\x01\xc3\xa9\xe9\n..Uses\n");
  manifest = Replaced(manifest, ".BackupDir=" + WindowsPath(product) + "\\.backups\n",
                      ".BackupDir=" + WindowsPath(elsewhere) + "\n");
  WriteBytes(product + "/.manifest.hive", manifest);

  RunResult text = Query({product});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.find("Read from outside"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  Warning: the manifest holds 1 include line, which was not followed\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  Backup directory        (not read)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  Warning: the manifest names the backup directory " + WindowsPath(elsewhere) +
                          ", which is not below the installation directory, so its archives are not read\n"),
            std::string::npos)
      << text.out;
  // The text shows the lone byte e9 as it stands, while the JSON checked further down has to turn
  // it into c3 a9 to stay valid UTF-8.
  EXPECT_NE(text.out.find("    SP?\xc3\xa9\xe9"), std::string::npos) << "control characters shown as ?";
  // The removal plan has to name the file it will not delete, so that the user learns why it
  // stays.
  EXPECT_NE(text.out.find("the manifest records the file ..\\..\\outside.hive for revision 2 of core, which has a .. "
                          "path component: it lies outside the installation directory and is not deleted"),
            std::string::npos)
      << text.out;

  // The listing succeeds all the same: a refused file stays in it with its recorded name, and the
  // reason takes the place of its path.
  RunResult files = Query({"files", product, "core"});
  ASSERT_EQ(files.code, 0) << files.err;
  EXPECT_NE(files.out.find("\n  ..\\..\\outside.hive "), std::string::npos) << files.out;
  EXPECT_NE(files.out.find("  not read: it has a .. path component: it lies outside the installation directory  "
                           "(package file evil)\n"),
            std::string::npos)
      << files.out;
  EXPECT_NE(files.out.find("not read: it is an absolute path: it lies outside the installation directory  (package "
                           "file abs)\n"),
            std::string::npos)
      << files.out;

  JsonValue document = QueryJson({product});
  ExpectShape(document, DocumentedShape(), "");
  const JsonValue& p = document["products"].items[0];
  EXPECT_EQ(p["name"].text, "Kelvane Sample Server");
  // A refused backup directory is null in JSON, where the text says "(not read)", and no archive
  // is listed from it.
  EXPECT_EQ(p["backup_dir"].kind, JsonValue::kNull);
  EXPECT_TRUE(p["archives"].items.empty());
  std::vector<std::string> patches;
  for (const JsonValue& patch : p["patches"].items) patches.push_back(patch["name"].text);
  EXPECT_NE(std::find(patches.begin(), patches.end(), "SP\x01\xc3\xa9\xc3\xa9"), patches.end())
      << "the invalid byte read as Latin-1";
  JsonValue listing = QueryJson({"files", product, "core"});
  for (const JsonValue& file : listing["files"].items) {
    // Path and problem exclude each other: the two planted records have a problem and no path, and
    // every other file of core must have a path and no problem.
    bool outside = file["source"].text == "evil" || file["source"].text == "abs";
    EXPECT_EQ(file["path"].kind, outside ? JsonValue::kNull : JsonValue::kString) << file["source"].text;
    EXPECT_EQ(file["problem"].kind, outside ? JsonValue::kString : JsonValue::kNull) << file["source"].text;
  }
}

// Links planted in the installation by its own account are not followed:
// not at an archive, not as a folder the removal would write below, not at
// the manifest.
TEST_F(QueryToolTest, LinksInTheInstallationAreNotFollowed) {
  InstallBaseAndSP1();
  std::string outside = temp.path() + "/outside";
  std::filesystem::create_directories(outside);
  // The archive is moved out whole and linked back, so following the link would find a sound
  // archive. The refusal can therefore only come from the link itself. The web folder is treated
  // the same way.
  std::filesystem::rename(product + "/.backups/core-1.bak", outside + "/core-1.bak");
  std::filesystem::create_symlink(outside + "/core-1.bak", product + "/.backups/core-1.bak");
  std::filesystem::rename(product + "/web", outside + "/web");
  std::filesystem::create_symlink(outside + "/web", product + "/web");

  RunResult text = Query({product});
  ASSERT_EQ(text.code, 0) << text.err;
  // The last two lines show the link problems reaching the removal plan: help.html is the file
  // that the plan would delete, and it could be reached only through the linked folder.
  for (const std::string& line : std::vector<std::string>{
           "    core-1.bak   does not verify: it is a link, which is not followed\n",
           "    SP1   cannot be taken off now:\n",
           "the file web\\help.html of web would be reached through the link web, which is not followed\n",
           "the backup archive core-1.bak, needed to put core back to revision 1, does not verify: it is a link, "
           "which is not followed\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "in:\n" << text.out;

  // This directory holds nothing but a link to a good manifest. As the manifest is what makes a
  // directory an installation, the run fails as a whole and prints no report.
  std::string other = temp.path() + "/other";
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink(product + "/.manifest.hive", other + "/.manifest.hive");
  RunResult linked = Query({other});
  EXPECT_EQ(linked.code, kExitUndone);
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(linked.err, "kelvane-query: the manifest " + other + "/.manifest.hive is a link, which is not followed\n");
}

TEST_F(QueryToolTest, UsageErrorsAndWhatCannotBeFound) {
  InstallBaseAndSP1();
  RunResult help = Query({"--help"});
  EXPECT_EQ(help.code, 0);
  // rfind with position 0 can match only at the very start, so this checks that the help begins
  // with this line. It is looked for on standard output, unlike the usage text after an error.
  EXPECT_EQ(help.out.rfind("Usage: kelvane-query [--json] [INSTALLDIR | PRODUCT]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Exit status (the same table for every kelvane program, docs/exit-codes.md):\n"),
            std::string::npos);

  // The cases run with a product installed, so that the message for an unknown name has a catalog
  // entry to list. That message gives two reasons, because the word was tried both as a product
  // and as a directory.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line of standard error
  } cases[] = {
      {{"--verbose"}, kExitUsage, "kelvane-query: unknown option --verbose"},
      {{"files", product}, kExitUsage, "kelvane-query: files takes an installation directory and a component"},
      {{"files", product, "core", "web"},
       kExitUsage,
       "kelvane-query: files takes an installation directory and a component"},
      {{product, "Kelvane Sample Server"}, kExitUsage,
       "kelvane-query: at most one installation directory or product"},
      {{temp.path() + "/nowhere"}, kExitUndone,
       "kelvane-query: no installation directory " + temp.path() + "/nowhere (it holds no .manifest.hive)"},
      {{"No Such Product"}, kExitUndone,
       "kelvane-query: No Such Product is neither an installation directory nor a product of the catalog " +
           temp.path() + "/system/orvpatches.hive (products: Kelvane Sample Server); no installation directory " +
           temp.path() + "/No Such Product (it holds no .manifest.hive)"},
      {{"files", product, "docs"}, kExitUndone,
       "kelvane-query: the manifest has no component docs; its components are "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult run = Query(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, "");
    // Compares only as much as the case gives, so the message for the unknown component may end
    // with the components in any order.
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << run.err;
    // After a usage error the usage text has to follow the message; the newline before it shows
    // that it starts a line of its own.
    if (c.code == kExitUsage) {
      EXPECT_NE(run.err.find("\nUsage: kelvane-query"), std::string::npos);
    }
  }

  // A damaged manifest is not shown as if it were whole.
  std::string manifest = ReadBytes(product + "/.manifest.hive");
  WriteBytes(product + "/.manifest.hive", "Product\n...deep=1\n" + manifest);
  RunResult damaged = Query({product});
  EXPECT_EQ(damaged.code, kExitUndone);
  EXPECT_EQ(damaged.err, "kelvane-query: the manifest " + product + "/.manifest.hive is damaged at line 2\n");
}

// Without an argument: every product of the catalog; one whose manifest is
// gone is named, the others still shown; no catalog, no products.
TEST_F(QueryToolTest, TheCatalogsProducts) {
  // Runs before anything is installed: a catalog that does not exist counts as an empty one and
  // gives exit code 0, in text as in JSON.
  RunResult none = Query({});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No products are recorded in the catalog " + temp.path() + "/system/orvpatches.hive.\n");
  JsonValue empty = QueryJson({});
  EXPECT_TRUE(empty["products"].items.empty());
  EXPECT_TRUE(empty["errors"].items.empty());

  InstallBaseAndSP1();
  std::string catalog = temp.path() + "/system/orvpatches.hive";
  // A catalog line is a product name and the path of its manifest in Windows form. The directory
  // named here was never created, which stands for a product whose files are gone.
  WriteBytes(catalog, ReadBytes(catalog) + "Gone Product=" + WindowsPath(temp.path()) + "\\gone\\.manifest.hive\n");
  RunResult both = Query({});
  // Both things must hold at once: the failing product sets the exit code, and the good one is
  // still printed in full.
  EXPECT_EQ(both.code, kExitUndone);
  EXPECT_NE(both.out.find("  Installation directory  " + product + "\n"), std::string::npos) << both.out;
  // The line starts with the catalog's product name, and the manifest's path appears in its real
  // form and not as the catalog spells it.
  EXPECT_EQ(both.err, "kelvane-query: Gone Product: cannot read the manifest " + temp.path() +
                          "/gone/.manifest.hive: No such file or directory\n");
  // With --json the failure is also part of the document, under errors, so a program reading it
  // needs neither standard error nor the exit code to learn which product failed.
  JsonValue document = QueryJson({}, kExitUndone);
  ExpectShape(document, DocumentedShape(), "");
  EXPECT_EQ(document["products"].items.size(), 1u);
  ASSERT_EQ(document["errors"].items.size(), 1u);
  EXPECT_EQ(document["errors"].items[0]["product"].text, "Gone Product");
  EXPECT_EQ(document["errors"].items[0]["manifest"].text, temp.path() + "/gone/.manifest.hive");
}

}  // namespace
