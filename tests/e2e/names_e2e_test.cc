// Whole runs of the kelvane binary with names and directories that the
// command lines, the tags and the manifest must carry: a directory with a
// blank stays one word, and names they cannot carry are refused before the
// product is stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/dialogue.h"
#include "support/files.h"
#include "support/sample_server.h"

namespace {

namespace fs = std::filesystem;

// Parent directories are made first because copy_file does not create them. The copy takes the
// permissions along, so it can be run, and a failure throws and so fails the test.
void CopyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// An executable shell script that leaves a marker file when it runs.
void WriteDecoy(const std::string& path, const std::string& marker) {
  fs::create_directories(fs::path(path).parent_path());
  // The script prints the very text the version check looks for, so a run of the decoy would pass
  // as a good version in the log. The marker file is what gives it away.
  WriteBytes(path, "#!/bin/sh\ntouch '" + marker + "'\necho '7.1.0.3 [--version]'\n");
  chmod(path.c_str(), 0755);
}

// The first argument lands inside the Product section, so its lines start with one dot; the second
// lands under .Components and starts with two. Both must be empty or end in a newline. FP1 is the
// patch name when PATCHNAME goes unanswered.
std::string PatchSpec(const std::string& product_extra, const std::string& components) {
  return "Product\n"
         ".LongName=Example Server\n"
         ".Version=6.2\n" +
         product_extra +
         "Patch\n"
         ".Name=FP1\n"
         ".Components\n" +
         components;
}

// An empty destination puts the file at its own path below the product directory, here bin/a.dll.
// Lines in extra become further children of component A and so need three dots, as the PreInstall
// and PostInstall sections have.
std::string ComponentA(const std::string& destination, const std::string& extra = "") {
  return "..A\n"
         "...Revision=2\n"
         "...Files\n"
         "....Win32\n"
         ".....x64\n"
         "......bin\\a.dll=" +
         destination + "\n" + extra;
}

// SetUp prepares a package with one file and a silent run. A test then calls UseProduct, which
// registers the INSTALLDIR answer, and Run last, since answers have to be in place before the
// program asks.
class NamesRun : public ::testing::Test {
 protected:
  void SetUp() override {
    package = d.dir + "/package";
    DialogueWriteFile(d, "package/bin/a.dll", "new a\n");
    // The callback captures the fixture and unpacks from the package directory when the dialogue
    // reaches its sync point, so package must be set before the run starts.
    d.on_sync = [this](Dialogue& dialogue) { DialogueExtractFromPackage(dialogue, package); };
    DialogueSet(d, "SILENT", "yes");
  }

  void UseProduct(const std::string& relative) {
    prod = d.dir + "/" + relative;
    fs::create_directories(prod);
    // The answer is given as the host path, while tags, log lines and script arguments are
    // expected in the Windows form. Both are kept so that a test can compare each output with the
    // right one.
    win = WindowsPath(prod);
    DialogueAnswer(d, "INSTALLDIR", prod);
  }

  int Run(const std::string& spec) {
    d.spec_path = DialogueWriteFile(d, "patch.hive", spec);
    return DialogueRun(d);
  }

  Dialogue d;
  std::string package;
  std::string prod;  // the product directory on the host
  std::string win;   // the same as kelvane writes it
};

// The version command and the scripts run the programs inside the directory
// with the arguments the spec file gives, though the directory has a blank;
// a program at the directory's first half is never started.
TEST_F(NamesRun, InstallationDirectoryWithABlank) {
  UseProduct("my product");
  CopyExecutable(KELVANE_HELPER_DIR "/product_version", prod + "/bin/product_version");
  CopyExecutable(KELVANE_HELPER_DIR "/proc_record", prod + "/bin/proc_record");
  // If the command line were split at the blank, ".../my product/bin/..." would start ".../my"
  // with the rest as arguments. The decoy sits at exactly that path.
  WriteDecoy(d.dir + "/my", d.dir + "/decoy-ran");
  std::string record = d.dir + "/record.txt";
  // $INSTALLDIR appears bare, with a suffix, behind an option with a trailing backslash, inside
  // quotation marks and as the program's own directory. Each must arrive as one word. The record
  // path is written unquoted, so it must not contain a blank itself.
  std::string scripts =
      "...PreInstall\n....Win32\n.....x64\n"
      "......1=" KELVANE_HELPER_DIR "/proc_record " + record + " 0 $INSTALLDIR $INSTALLDIR\\conf --dir=$INSTALLDIR\\\n"
      "...PostInstall\n....Win32\n.....x64\n"
      "......1=$INSTALLDIR\\bin\\proc_record " + record + " 0 \"$INSTALLDIR\\quoted\" x\n"
      "......2=$SUPPORTDIR\\tools\\proc_record " + record + " 0 $INSTALLDIR\n";
  // $SUPPORTDIR stands for the directory of the spec file, so the program named by the second
  // PostInstall line has to be in tools below it before the run.
  CopyExecutable(KELVANE_HELPER_DIR "/proc_record", d.dir + "/tools/proc_record");
  std::string product =
      ".Detection\n..Windows\n...VersionCommand=bin\\product_version --version\n"
      "...VersionMatch=7.1.0.3 [--version]\n";
  // Fatal on failure, because the record file read further down is written by the scripts of a
  // successful run.
  ASSERT_EQ(Run(PatchSpec(product, ComponentA("", scripts))), 0) << d.log;

  // The quotation marks enclose the program path alone; the argument stays outside them, otherwise
  // it would become part of the file name.
  EXPECT_NE(d.log.find("Checking ProductVersion from output of: \"" + win + "\\bin\\product_version\" --version\n"),
            std::string::npos)
      << d.log;
  EXPECT_NE(d.log.find("Program reported itself as: 7.1.0.3 [--version]\n"), std::string::npos) << d.log;
  // A record line starts with the working directory in host form, followed by the arguments in
  // Windows form, separated by tabs. The first PostInstall script runs in the product directory,
  // the other two scripts in the support directory. The trailing backslash of --dir must survive
  // the quoting.
  EXPECT_EQ(ReadBytes(record),
            d.dir + "\t" + win + "\t" + win + "\\conf\t--dir=" + win + "\\\n" +  // PreInstall, support directory
                prod + "\t" + win + "\\quoted\tx\n" +                            // PostInstall 1, in the product
                d.dir + "\t" + win + "\n");                                      // PostInstall 2
  EXPECT_FALSE(Exists(d.dir + "/decoy-ran"));
  EXPECT_EQ(ReadBytes(prod + "/bin/a.dll"), "new a\n");
}

TEST_F(NamesRun, InstallationDirectoryWithAQuotationMarkIsRefusedBeforeItIsUsed) {
  UseProduct("bad\"dir");
  // A decoy takes the place of the version program here, so its marker shows whether the directory
  // was used in a command before the refusal.
  WriteDecoy(prod + "/bin/product_version", d.dir + "/version-ran");
  std::string product =
      ".Detection\n..Windows\n...VersionCommand=bin\\product_version --version\n"
      "...VersionMatch=7.1.0.3 [--version]\n";
  EXPECT_EQ(Run(PatchSpec(product, ComponentA(""))), 1);
  std::string refusal = "The installation directory " + win + " cannot be used: it holds a quotation mark.\n";
  // The refusal comes after the BACKUP and FORCE questions, not right after INSTALLDIR is
  // answered, and SETVAR still reports the directory. The message and the failure notice are the
  // last tags.
  EXPECT_TRUE(DialogueEqual(d.tags, {
                                        "<GETVAR LISTCOMPONENTS>",
                                        "<GETVAR SILENT>",
                                        "<GETVAR LOCALONLY>",
                                        "<GETVAR PATCHNAME>",
                                        "<BEGIN title=\"Example Server 6.2 FP1 Installer\"  copyright=\"\"  silent=Y  "
                                        "imageid=>",
                                        "<GETVAR INSTALLDIR>",
                                        "<SETVAR var=\"INSTALLDIR\" value='" + win + "'>",
                                        "<GETVAR BACKUP>",
                                        "<GETVAR FORCE>",
                                        "<MESSAGE '" + refusal + "'>",
                                        "<MESSAGE '\nInstallation failed.\n'>",
                                    }));
  EXPECT_NE(d.log.find(refusal), std::string::npos) << d.log;
  EXPECT_FALSE(Exists(d.dir + "/version-ran"));
  EXPECT_FALSE(Exists(prod + "/.manifest.hive"));
}

// Each refused name: the exact message, exit code 1, the running product
// left alone, the manifest and the disk as they were.
TEST_F(NamesRun, NamesTheFormatsCannotCarryAreRefusedBeforeTheProductIsStopped) {
  // The refusal text is compared in full, newline included, both as a tag and in the log. A patch
  // name may not hold "=" or begin with "#", a component name may not hold a path separator, and a
  // destination may have neither a ".." component nor an apostrophe, which would end the quoted
  // value in a tag.
  struct Case {
    const char* name;
    std::string patch_name;  // the PATCHNAME answer; empty: none
    std::string components;
    std::string refusal;
  } cases[] = {
      {"patch name with =", "SP=1", ComponentA(""), "The patch name SP=1 cannot be used: it holds an equals sign.\n"},
      {"patch name that would include a file", "#include /etc/passwd", ComponentA(""),
       "The patch name #include /etc/passwd cannot be used: it begins with #.\n"},
      {"component name that climbs", "",
       "..x\\..\\..\\outside\\evil\n...Revision=1\n" + ComponentA(""),
       "The component name x\\..\\..\\outside\\evil cannot be used: it holds a backslash or a slash.\n"},
      {"destination that climbs", "", ComponentA("..\\..\\outside\\a.dll"),
       "The destination ..\\..\\outside\\a.dll of file bin\\a.dll in component A cannot be used: it has a .. path "
       "component.\n"},
      {"destination with an apostrophe", "", ComponentA("lib\\x' dest='\\tmp\\outside\\inj.txt"),
       "The destination lib\\x' dest='\\tmp\\outside\\inj.txt of file bin\\a.dll in component A cannot be used: it "
       "holds an apostrophe, which the front end's tags cannot carry.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A Dialogue per case gives each one its own directory, which the listing at the end depends
    // on. From the fixture only the package directory is used.
    Dialogue run;
    run.on_sync = [this](Dialogue& dialogue) { DialogueExtractFromPackage(dialogue, package); };
    DialogueSet(run, "SILENT", "yes");
    std::string dir = run.dir + "/prod";
    DialogueAnswer(run, "INSTALLDIR", dir);
    if (!c.patch_name.empty()) DialogueAnswer(run, "PATCHNAME", c.patch_name);
    // An installed base product is described before the run, so the later comparison can show that
    // not a byte of it was rewritten.
    std::string manifest = "Product\n.LongName=Example Server\n.Version=6.2\nPatches\n.Base\n";
    DialogueWriteFile(run, "prod/.manifest.hive", manifest);
    // Process id and counter make the name unique across cases and across test processes running
    // at the same time, for example KelvaneNamesLock4711-0 and then KelvaneNamesLock4711-1.
    std::string lock = "KelvaneNamesLock" + std::to_string(getpid()) + "-" + std::to_string(n++);
    SampleServer server(lock);
    // Without a lock that is held before the run, finding the server untouched afterwards would
    // prove nothing.
    ASSERT_TRUE(LockExists(lock));
    std::string product = ".Detection\n..Windows\n...ServiceName=ExampleSvc\n...LockName=" + lock + "\n";
    run.spec_path = DialogueWriteFile(run, "patch.hive", PatchSpec(product, c.components));

    EXPECT_EQ(DialogueRun(run), 1);
    // The title tag is written before the names are checked, so even a refused patch name such as
    // SP=1 appears in it.
    std::string patch = c.patch_name.empty() ? "FP1" : c.patch_name;
    EXPECT_TRUE(DialogueEqual(run.tags, {
                                            "<GETVAR LISTCOMPONENTS>",
                                            "<GETVAR SILENT>",
                                            "<GETVAR LOCALONLY>",
                                            "<GETVAR PATCHNAME>",
                                            "<BEGIN title=\"Example Server 6.2 " + patch +
                                                " Installer\"  copyright=\"\"  silent=Y  imageid=>",
                                            "<GETVAR INSTALLDIR>",
                                            "<SETVAR var=\"INSTALLDIR\" value='" + WindowsPath(dir) + "'>",
                                            "<GETVAR BACKUP>",
                                            "<GETVAR FORCE>",
                                            "<MESSAGE '" + c.refusal + "'>",
                                            "<MESSAGE '\nInstallation failed.\n'>",
                                        }));
    EXPECT_NE(run.log.find(c.refusal), std::string::npos) << run.log;
    // Detection was given this very lock, so the program could have found the server running; both
    // the process and its lock must outlast the refusal.
    EXPECT_TRUE(server.Running());
    EXPECT_TRUE(LockExists(lock));
    EXPECT_EQ(ReadBytes(dir + "/.manifest.hive"), manifest);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(run.dir)) left.push_back(entry.path().string());
    // Directory iteration has no fixed order, so the paths are sorted before the comparison. The
    // exact list proves that no file was unpacked, backed up or installed anywhere below the run
    // directory.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{run.dir + "/patch.hive", run.dir + "/prod",
                                              run.dir + "/prod/.manifest.hive", run.dir + "/system"}));
  }
}

}  // namespace
