// Whole runs of kelvane-frontend: first against a stand-in that plays a fixed
// dialogue (build/helpers/sample_fake_kelvane), then against kelvane itself
// with the sample product of examples/.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include "common/exit_codes.h"
#include "support/child_runner.h"
#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The fake is handed a script file as its one argument; the lines say what to send, which answer
// to expect and what to check on disk meanwhile.
const char kFake[] = KELVANE_HELPER_DIR "/sample_fake_kelvane";

// The tags carry paths with backslashes, so /tmp/t/a.txt is sent as \tmp\t\a.txt. The front end
// has to turn them back before it touches the disk, which the tests check under the host spelling.
std::string Win(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// A package file with its mode.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ::WriteFile(path, text);
  // chmod sets the bits exactly, whereas a mode given at creation is trimmed by the umask. The
  // tests on copied permission bits rely on this.
  chmod(path.c_str(), mode);
}

// Uses lstat, so a link counts as present even when its target is missing; stat would report such
// a link as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The last line gets a line end too, so one entry of a script is one whole line of the file.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Gives each test a fresh directory that holds its scripts, its installation and its system
// folder. RunFake waits for the run to end and returns its output; StartFake returns while the run
// goes on, for a test that has to act beside it.
class FrontEndFakeTest : public ::testing::Test {
 protected:
  TempDir temp;
  std::string Path(const std::string& name) const { return temp.path() + "/" + name; }

  // The front end's command line for a fake kelvane that plays the script.
  std::vector<std::string> FakeRun(const std::vector<std::string>& script, const std::vector<std::string>& options) {
    // The counter gives each script of a test its own file, so a second run started beside a live
    // first one does not overwrite the script the first is still playing.
    std::string script_path = Path("script" + std::to_string(++scripts_));
    WriteFile(script_path, Joined(script));
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", kFake};
    // The options go before the script path, which the front end takes as its spec file and hands
    // on to the fake.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(script_path);
    return args;
  }

  Result RunFake(const std::vector<std::string>& script, const std::vector<std::string>& options = {},
                 const std::string& input = "") {
    // The working directory is the test's own, so the tests on CWD and on relative answers can
    // name the exact path they expect.
    return RunProgram(FakeRun(script, options), {.input = input, .cwd = temp.path(), .env = Env()});
  }

  Child StartFake(const std::vector<std::string>& script, const std::vector<std::string>& options = {}) {
    return Start(FakeRun(script, options), {.cwd = temp.path(), .env = Env()});
  }

  // A run that holds a lock keeps a transaction, which keeps the machine's
  // catalog: the test's own, never the host's.
  std::vector<std::string> Env() const { return {"KELVANE_SYSTEM_DIR=" + Path("system")}; }

 private:
  int scripts_ = 0;
};

// The answers file holds a comment, an empty line, a name after a space and a line with a carriage
// return. The name is trimmed but the value is not: " A = from file" answers with one leading
// space. B is in both places, and the later --set wins over the file.
TEST_F(FrontEndFakeTest, AnswersFromOptionsAnswersFileAndSetVar) {
  WriteFile(Path("answers"), "# comment\n\n A = from file\nB=from file\nSILENT=yes\r\n");
  Result result = RunFake(
      {
          "say <GETVAR A>", "expect  from file",  // the value is taken as written
          "say <GETVAR B>", "expect from command line",
          "say <GETVAR SILENT>", "expect yes",
          "say <GETVAR UNSET>", "expect ",
          "say <GETVAR CWD>", "expect " + temp.path(),
          "say <GETVAR INSTALLDIR>", "expect ?/opt/x",
          "say <SETVAR var=\"INSTALLDIR\" value='\\opt\\x'>",
          "say <GETVAR INSTALLDIR>", "expect \\opt\\x",
          "say <SETVAR var=\"NEW\" value='it's a value'>",
          "say <GETVAR NEW>", "expect it's a value",
      },
      {"--answers", Path("answers"), "--set", "B=from command line", "--set=INSTALLDIR=?/opt/x"});
  // The fake compares each answer itself and fails on a wrong one, so its exit code carries all
  // the checks. Among them: an unset name gets an empty line, and the quote inside "it's a value"
  // does not end the value.
  EXPECT_EQ(result.code, 0) << result.err;
}

TEST_F(FrontEndFakeTest, TagThatCannotBeReadIsReportedAndStillAnswered) {
  // The fake waits for each "expect" (at most its answer time-out): a question
  // left unanswered fails the run instead of holding it.
  Result result = RunFake({"say <GETVAR A> and more", "expect ", "say <SYNC x", "expect OK", "say <SYNC>junk",
                           "expect OK", "say output<SYNC> x>", "expect OK", "say <SETVAR var=\"B\" value='1'>",
                           "say <GETVAR B>", "expect 1"},
                          {"--set", "A=a"});
  // The SETVAR and GETVAR after the four unreadable tags still work, so the dialogue stays in
  // step: one answer for each question, none too many.
  EXPECT_EQ(result.code, 0) << result.err;
  // "output<SYNC> x>" is split at the tag: the text before it goes to standard output, and the
  // report names the rest, from "<" on.
  for (const char* line : {"<GETVAR A> and more", "<SYNC x", "<SYNC>junk", "<SYNC> x>"})
    EXPECT_NE(result.err.find(std::string("cannot read the tag: ") + line + "\n"), std::string::npos)
        << line << " in:\n" << result.err;
  EXPECT_EQ(result.out, "output\n");
}

// A name that slipped past kelvane's own checks would come out as one of
// these: the front end acts on none of it and stops kelvane.
TEST_F(FrontEndFakeTest, TagThatReadsMoreThanOneWayStopsTheRun) {
  // The package does hold lib/x, the manifest exists to be journalled, and the outside folder has
  // a file to overwrite. Had the front end acted on either reading of a tag, one of the trees or
  // the journal would show it.
  std::string package = Path("package"), install = Path("install"), outside = Path("outside");
  WriteFile(package + "/lib/x", "from the package");
  WriteFile(install + "/.manifest.hive", "Base\n");
  WriteFile(outside + "/precious", "precious\n");
  struct Case {
    const char* what;
    std::string line;
    const char* doubt;
  } cases[] = {
      {"extraction", "<EXTRACTFILE src='lib\\x' dest='" + Win(outside) + "\\inj.txt' dest='" + Win(install) +
                         "\\lib\\x' dest='" + Win(outside) + "\\inj.txt'>",
       "the attribute dest is given twice"},
      {"journal", "<JOURNAL file='" + Win(install) + "\\.manifest.hive' file='" + Win(outside) + "\\precious'>",
       "the attribute file is given twice"},
      {"lock file", "<SETLOCKFILE file='" + Win(outside) + "\\precious'> and text'>",
       "the value of file holds the quote that encloses it"},
      {"log file", "<SETLOGFILE location=" + Win(outside) + "\\run.log>" + Win(install) + "\\install.log>",
       "the tag could end inside the value of location"},
      {"variable", "<SETVAR var=\"INSTALLDIR\" value='" + Win(install) + "' var='PATCHNAME'>",
       "the attribute var is given twice"},
  };
  // The cases cover the tags that make the front end write somewhere or remember a value. Each
  // puts the doubt in another form: an attribute given twice, a quote inside a quoted value, or a
  // ">" inside an unquoted one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so that a change is reported under the case that made it.
    auto outside_before = TreeSnapshot(outside), install_before = TreeSnapshot(install);
    std::string marker = Path("went-on");
    // The lines after the doubtful tag go on with ordinary requests and end in a touch. The marker
    // file therefore shows whether the fake lived past the refusal; "read" takes an answer without
    // comparing it.
    Result result = RunFake({"say " + c.line, "say <GETLOGFILE var=logfile>", "say <GETVAR logfile>", "read",
                             "say <SYNC>", "read", "touch " + marker},
                            {"--package", package, "--journal", Path("journal")});
    EXPECT_EQ(result.code, 3) << "refused before any change";
    EXPECT_EQ(result.err, "kelvane-frontend: refusing the tag " + c.line + ": it reads more than one way (" +
                              c.doubt + "); this run is stopped\n");
    EXPECT_FALSE(Exists(marker)) << "kelvane went on";
    EXPECT_EQ(TreeSnapshot(outside), outside_before);
    EXPECT_EQ(TreeSnapshot(install), install_before);
    // A journal directory is named in every case, so its absence shows that no copy was even
    // begun.
    EXPECT_FALSE(Exists(Path("journal")));
  }
}

// The front end's exit code tells the outcome (1: failed, and nothing is
// left changed); kelvane's own code, a failed script's among them, is told.
TEST_F(FrontEndFakeTest, ExitCodeIsKelvanes) {
  // Codes 1, 2 and 5 all come out as 1, since nothing was changed. The child's own number is found
  // in the message on standard error, and for 0 that message must be absent.
  for (int code : {0, 1, 2, 5}) {
    SCOPED_TRACE(code);
    Result result = RunFake({"say <MESSAGE 'x'>", "exit " + std::to_string(code)});
    EXPECT_EQ(result.code, code == 0 ? 0 : 1) << result.err;
    bool told = result.err.find("kelvane ended with exit code " + std::to_string(code) + "\n") != std::string::npos;
    EXPECT_EQ(told, code != 0) << result.err;
    // The message 'x' leaves its line open. On failure the front end ends that line before its
    // closing text; on success it adds nothing, so the output is the bare "x".
    EXPECT_EQ(result.out, code == 0 ? "x" : "x\nThe installation failed before it changed anything.\n");
  }
}

TEST_F(FrontEndFakeTest, RelativeSpecPathIsTakenFromWhereTheFrontEndStarts) {
  // kelvane starts in the package directory, where the relative name leads nowhere.
  std::string package = Path("package");
  ASSERT_EQ(mkdir(package.c_str(), 0755), 0);
  // The spec file is in work and not in the package folder, so the name "spec.txt" passed on
  // unchanged would not be found by the child. WriteFile makes the folder work on the way.
  WriteFile(Path("work/spec.txt"), Joined({"say <GETVAR X>", "expect x"}));
  Result result = RunProgram({KELVANE_FRONTEND_BINARY, "--kelvane", kFake, "--package", package, "--set", "X=x",
                              "spec.txt"},
                             {.cwd = Path("work")});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST_F(FrontEndFakeTest, ExtractsPackageFilesBeforeAnsweringSync) {
  std::string package = Path("package");
  WriteFile(package + "/bin/server.dll", "new server", 0755);
  WriteFile(package + "/conf/my app.conf", "new conf");
  std::string install = Path("install");
  // The old file has mode 0644, so the 0755 found after the run cannot be left over from it.
  WriteFile(install + "/bin/server.dll", "old server");
  // The fake looks at the disk itself, right after it gets OK. An answer sent before the files
  // were in place would fail here, while a look after the run would find them either way.
  Result result = RunFake(
      {
          "say <EXTRACTFILE src='bin\\server.dll' dest='" + Win(install) + "\\bin\\server.dll'>",
          "say <EXTRACTFILE src='conf\\my app.conf' dest='" + Win(install) + "\\etc\\deep\\my app.conf'>",
          "say <SYNC>",
          "expect OK",
          "contains " + install + "/bin/server.dll new server",
          "exists " + install + "/etc/deep/my app.conf",
      },
      {"--package", package});
  EXPECT_EQ(result.code, 0) << result.err;
  struct stat st;
  ASSERT_EQ(stat((install + "/bin/server.dll").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the permission bits come from the package";
  EXPECT_EQ(ReadBytes(install + "/bin/server.dll"), "new server");
  EXPECT_EQ(ReadBytes(install + "/etc/deep/my app.conf"), "new conf");
  // A listing with this one name shows that the temporary of the replacement is gone as well.
  EXPECT_EQ(DirectoryNames(install + "/bin"), std::vector<std::string>{"server.dll"});
}

TEST_F(FrontEndFakeTest, ShowsExtractionProgressOnlyOnATerminal) {
  std::string package = Path("package");
  WriteFile(package + "/a.txt", "a");
  WriteFile(package + "/b.txt", "b");
  std::string script_path = Path("progress-script");
  // The script is written by hand because the run needs a terminal, which RunFake does not give.
  // The first verbose message leaves its line open, so the progress has to share that line and
  // later hand it back.
  WriteFile(script_path, Joined({
                             "say <VERBOSEMESSAGE '  core '>",
                             "say <EXTRACTFILE src='a.txt' dest='" + Win(Path("install/a.txt")) + "'>",
                             "say <EXTRACTFILE src='b.txt' dest='" + Win(Path("install/b.txt")) + "'>",
                             "say <SYNC>",
                             "expect OK",
                             "say <VERBOSEMESSAGE '[done]",
                             "say '>",
                         }));
  int terminal = -1;
  // The child gets the new terminal as its standard input, output and error, which is what turns
  // the progress display on. The parent keeps the other end and reads from it what a person would
  // see.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(KELVANE_FRONTEND_BINARY, KELVANE_FRONTEND_BINARY, "--kelvane", kFake, "--verbose", "--package",
          package.c_str(), script_path.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the forked copy of the test program without
    // running its exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  // forkpty made the front end lead a session, and so its own process group.
  Watchdog watchdog = WatchdogFor(pid, "kelvane-frontend on a terminal", 60000);
  // The output is read to its end before the wait: a child whose terminal nobody reads could block
  // on a full buffer and not reach its exit.
  std::string shown = ReadTerminal(terminal, &watchdog);
  close(terminal);
  int status = WaitForExit(&watchdog);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  // "\r\033[K" goes to the first column and clears to the end of the line, so the second file's
  // progress takes the place of the first one's.
  EXPECT_NE(shown.find("\r\033[K  extracting (1) a.txt\r\033[K  extracting (2) b.txt"), std::string::npos) << shown;
  // The progress is wiped and the open line given back before the text goes on.
  EXPECT_NE(shown.find("b.txt\r\033[K  core [done]"), std::string::npos) << shown;

  // The same request with standard output on a pipe: the file is copied, but a log or a script
  // that reads the output sees no progress text.
  Result piped = RunFake({"say <EXTRACTFILE src='a.txt' dest='" + Win(Path("install/c.txt")) + "'>"},
                         {"--package", package});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "");
}

// The progress line never wraps: on a terminal of 24 columns it is cut to
// 23 characters, so that one carriage return wipes it.
TEST_F(FrontEndFakeTest, ProgressLineIsCutToTheTerminalsWidth) {
  std::string package = Path("package");
  // With the 17 characters of "  extracting (1) " before it, this name of 27 makes a line of 44,
  // well over the 23 that fit.
  const std::string name = "a-file-with-a-long-name.txt";
  WriteFile(package + "/" + name, "a");
  std::string script_path = Path("progress-script");
  WriteFile(script_path, Joined({
                             "say <EXTRACTFILE src='" + name + "' dest='" + Win(Path("install/" + name)) + "'>",
                             "say <SYNC>",
                             "expect OK",
                         }));
  // Handed to forkpty, so the terminal has this size before the front end starts and can ask for
  // it.
  struct winsize size = {};
  size.ws_row = 10;
  size.ws_col = 24;
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(KELVANE_FRONTEND_BINARY, KELVANE_FRONTEND_BINARY, "--kelvane", kFake, "--package", package.c_str(),
          script_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Watchdog watchdog = WatchdogFor(pid, "kelvane-frontend on a narrow terminal", 60000);
  std::string shown = ReadTerminal(terminal, &watchdog);
  close(terminal);
  int status = WaitForExit(&watchdog);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  std::string full = "  extracting (1) " + name;
  // Guards the test itself: with a shorter name nothing would be cut, and the checks below would
  // say nothing.
  ASSERT_GT(full.size(), 23u);
  EXPECT_NE(shown.find("\r\033[K" + full.substr(0, 23)), std::string::npos) << shown;
  // Finding 24 characters would mean that the last column was written to, after which a terminal
  // may move on to the next line and one carriage return no longer wipes everything.
  EXPECT_EQ(shown.find(full.substr(0, 24)), std::string::npos) << shown;
  // The cut is in the display alone; the file arrives under its full name.
  EXPECT_EQ(ReadBytes(Path("install/" + name)), "a");
}

TEST_F(FrontEndFakeTest, FileThatCannotBeExtractedMakesTheExitCodeNonZero) {
  std::string package = Path("package");
  WriteFile(package + "/good.txt", "good");
  // This file does exist beside the package, so "..\outside.txt" is refused for where it leads and
  // not because there is nothing to copy.
  WriteFile(Path("outside.txt"), "not in the package");
  // A plain file in the folder's place makes MakeDirectories fail with ENOTDIR, which gives the
  // "cannot create the folder" case.
  WriteFile(Path("blocker"), "a file where a folder is needed");
  struct Case {
    const char* what;
    std::string source;
    std::string destination;
    bool with_package;
    const char* reported;
  } cases[] = {
      {"missing package file", "bin\\absent.dll", Win(Path("install/absent.dll")), true, "bin\\absent.dll"},
      {"no package given", "good.txt", Win(Path("install/good.txt")), false, "no package directory"},
      {"name leading out of the package", "..\\outside.txt", Win(Path("install/outside.txt")), true,
       "leads out of the package"},
      {"destination below a file", "good.txt", Win(Path("blocker/good.txt")), true, "cannot create the folder"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case extracts its second file into a folder of its own, so a copy left by an earlier
    // case cannot pass for this one's.
    std::string second = Path("other" + std::to_string(++index) + "/second.txt");
    std::vector<std::string> options;
    if (c.with_package) options = {"--package", package};
    // The fake reports success and ends with 0, so a code other than 0 can come only from the
    // front end's own account of the failed extraction. SYNC is still answered with OK, which
    // keeps the dialogue going.
    Result result = RunFake(
        {
            "say <EXTRACTFILE src='" + c.source + "' dest='" + c.destination + "'>",
            "say <EXTRACTFILE src='good.txt' dest='" + Win(second) + "'>",
            "say <SYNC>",
            "expect OK",
            "say <MESSAGE '",
            "say Installation succeeded.",
            "say '>",
            "exit 0",
        },
        options);
    EXPECT_NE(result.code, 0);
    EXPECT_NE(result.err.find(c.reported), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("could not be extracted"), std::string::npos) << result.err;
    // The other files are still extracted.
    EXPECT_EQ(ReadBytes(second), c.with_package ? "good" : "<missing>");
  }
  // The refused name was not copied under the destination asked for either.
  EXPECT_FALSE(Exists(Path("install/outside.txt")));
}

// The installation may be writable by the product's own account: a link in
// it is never followed out of it. Destinations elsewhere are the spec file's
// own and only noted.
TEST_F(FrontEndFakeTest, DestinationsWhoseFoldersAreLinksAreRefused) {
  std::string package = Path("package"), install = Path("install"), outside = Path("outside");
  WriteFile(package + "/x", "new x");
  WriteFile(outside + "/lib/x", "outside x");
  WriteFile(outside + "/deep/x", "outside deep x");
  WriteFile(outside + "/precious", "precious");
  WriteFile(install + "/bin/kept", "kept");
  fs::create_directories(install + "/etc");
  fs::create_directories(Path("elsewhere/real"));
  // One link is directly below the installation and one is a level deeper, so the walk down the
  // path has to look at each folder and not just at the first.
  ASSERT_EQ(symlink((outside + "/lib").c_str(), (install + "/lib").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/deep").c_str(), (install + "/etc/deep").c_str()), 0);
  // A link at the file's own place, unlike one at a folder: the replacement takes the link's name
  // and the file it points to keeps its bytes.
  ASSERT_EQ(symlink((outside + "/precious").c_str(), (install + "/bin/x").c_str()), 0);
  ASSERT_EQ(symlink(Path("elsewhere/real").c_str(), Path("elsewhere/linked").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), Path("elsewhere/real/x").c_str()), 0);
  // A refusal is the exact reason expected, with the path up to the offending link as it was sent:
  // "//lib" keeps its double slash. An empty refusal means the file has to arrive.
  struct Case {
    std::string destination;
    std::string refusal;  // empty: extracted
  } cases[] = {
      {install + "/lib/x", "the destination leaves the installation through the link " + install + "/lib"},
      {install + "/lib/new/x", "the destination leaves the installation through the link " + install + "/lib"},
      {install + "/etc/deep/x", "the destination leaves the installation through the link " + install + "/etc/deep"},
      {install + "//lib/x", "the destination leaves the installation through the link " + install + "//lib"},
      {install + "/bin/../../outside/x", "the destination leads out of the installation (\"..\")"},
      {install + "/new/../../outside/x", "the destination leads out of the installation (\"..\")"},
      {install + "/bin/x", ""},  // the link at the file's own place is replaced
      {install + "/new/sub/x", ""},
      {Path("elsewhere/linked/x"), ""},  // not the installation's: its folders are the system's
  };
  // The front end learns the installation directory from this SETVAR; without one no destination
  // counts as inside. The log file is settled next, so that the notes on absolute destinations can
  // be read afterwards.
  std::vector<std::string> script = {"say <SETVAR var=\"INSTALLDIR\" value='" + Win(install) + "'>",
                                     "say <GETLOGFILE var=logfile>", "say <GETVAR logfile>", "read"};
  // All nine destinations go through one run, so a refusal must not keep the later ones from being
  // extracted.
  for (const Case& c : cases) script.push_back("say <EXTRACTFILE src='x' dest='" + Win(c.destination) + "'>");
  script.insert(script.end(), {"say <SYNC>", "expect OK"});
  auto outside_before = TreeSnapshot(outside);
  std::string log = Path("run.log");
  Result result = RunFake(script, {"--package", package, "--set", "logfile=" + log});
  EXPECT_EQ(result.code, 2) << "failed, with no transaction to undo it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    std::string refused = "kelvane-frontend: cannot extract x to " + c.destination + ": " + c.refusal + "\n";
    // Works in both directions: a refused destination must be reported, and for an accepted one
    // the text built with an empty reason must be absent.
    EXPECT_EQ(result.err.find(refused) != std::string::npos, !c.refusal.empty()) << result.err;
    if (c.refusal.empty()) {
      EXPECT_EQ(ReadBytes(c.destination), "new x");
    }
  }
  // Six of the nine are refused: three with one link to lib, one through etc/deep and two with
  // "..".
  EXPECT_NE(result.err.find("6 package file(s) could not be extracted"), std::string::npos) << result.err;
  EXPECT_EQ(TreeSnapshot(outside), outside_before);
  // The whole tree is compared, so a stray folder or temporary would show. "new" comes from
  // new/sub/x; the refused new/../../outside/x added nothing of its own, and the link at bin/x has
  // become a file.
  EXPECT_EQ(TreeSnapshot(install),
            (std::map<std::string, std::string>{{"bin", "<dir>"},
                                                {"bin/kept", "kept"},
                                                {"bin/x", "new x"},
                                                {"etc", "<dir>"},
                                                {"etc/deep", "<link to " + outside + "/deep>"},
                                                {"lib", "<link to " + outside + "/lib>"},
                                                {"new", "<dir>"},
                                                {"new/sub", "<dir>"},
                                                {"new/sub/x", "new x"}}));
  std::string logged = ReadBytes(log);
  EXPECT_NE(logged.find("frontend: absolute destination: " + Path("elsewhere/linked/x") + "\n"), std::string::npos)
      << logged;
  // Destinations inside the installation are not noted, so the log lists just those a spec file
  // places elsewhere.
  EXPECT_EQ(logged.find("absolute destination: " + install), std::string::npos) << logged;
}

TEST_F(FrontEndFakeTest, CopyThatFailsLeavesNothingOfItBehind) {
  std::string package = Path("package");
  // 256 KiB against a limit of 64 KiB for a single file: the write fails partway, when the
  // temporary already holds data that has to be removed.
  WriteFile(package + "/big.dat", std::string(256 * 1024, 'x'));
  WriteFile(package + "/small.dat", "small");
  std::string install = Path("install");
  WriteFile(install + "/big.dat", "old big");
  // A file cannot be renamed over a folder, so this case gets as far as a complete temporary and
  // fails at the last step.
  ASSERT_EQ(mkdir((install + "/folder").c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string source, destination;
    rlim_t file_size_limit;
    std::string reported;
  } cases[] = {
      {"writing fails midway", "big.dat", install + "/big.dat", 64 * 1024, "cannot write " + install + "/.big.dat.new-"},
      {"the file cannot replace a folder", "small.dat", install + "/folder", RLIM_INFINITY,
       "cannot replace " + install + "/folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> script = {"say <EXTRACTFILE src='" + c.source + "' dest='" + Win(c.destination) + "'>",
                                       "say <SYNC>", "expect OK"};
    // Calls RunProgram directly because RunFake has no way to pass a file size limit. The limit
    // holds for every file the child writes, which is why it is set for this one case and left
    // open for the other.
    Result result = RunProgram(FakeRun(script, {"--package", package}),
                               {.cwd = temp.path(), .file_size_limit = c.file_size_limit});
    EXPECT_NE(result.code, 0);
    EXPECT_NE(result.err.find(c.reported), std::string::npos) << result.err;
    // The exact listing shows that no ".big.dat.new-" temporary remains, whichever step failed.
    EXPECT_EQ(DirectoryNames(install), (std::vector<std::string>{"big.dat", "folder"}));
    EXPECT_EQ(DirectoryNames(install + "/folder"), std::vector<std::string>{});
    EXPECT_EQ(ReadBytes(install + "/big.dat"), "old big");
  }
}

TEST_F(FrontEndFakeTest, ShowsMessagesVerboseTextWithVerboseAndPassesOtherLinesThrough) {
  // A message runs to its closing quote, so a line end inside the quotes belongs to the text:
  // 'Installing..." followed by the closing line shows one full line. "put" sends text without a
  // line end, so the GETVAR follows on the same line.
  std::vector<std::string> script = {
      "say <BEGIN title=\"Sample 7.1 SP1 Installer\"  copyright=\"(c) Sample\"  silent=Y  imageid=>",
      "say <MESSAGE 'Installing...",
      "say '>",
      "say <VERBOSEMESSAGE '  core               '>",
      "say pre-install: saving the configuration",
      "say <VERBOSEMESSAGE '[revision 2, was 1, now 2'>",
      "say <VERBOSEMESSAGE ']",
      "say '>",
      "put partial output",
      "say <GETVAR X>",
      "expect ",
      "say <MESSAGE 'two",
      "say lines'>",
      "say <MESSAGE ' and more'>",
  };
  Result quiet = RunFake(script);
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out,
            "Sample 7.1 SP1 Installer\n(c) Sample\n\n"
            "Installing...\n"
            "pre-install: saving the configuration\n"
            "partial output\n"
            "two\nlines and more");
  Result verbose = RunFake(script, {"--verbose"});
  EXPECT_EQ(verbose.code, 0) << verbose.err;
  // With --verbose the text "  core" leaves its line open, and the script's own output then
  // continues on that line. The revision text comes in two messages and is joined the same way.
  EXPECT_NE(verbose.out.find("Installing...\n  core               pre-install: saving the configuration\n"
                             "[revision 2, was 1, now 2]\npartial output\n"),
            std::string::npos)
      << verbose.out;
}

TEST_F(FrontEndFakeTest, KeepsTheLogWhereSetLogFileProposesIt) {
  std::string proposed = Path("install/logs/install.log");
  // The log is proposed with SETLOGFILE, announced with GETLOGFILE and settled when GETVAR asks
  // for the variable. The early line comes before all this, so the front end has to hold it until
  // it knows the file.
  Result result = RunFake(
      {
          "log early diagnostic line",
          "say <MESSAGE 'Checking dependencies...",
          "say '>",
          "say <SETLOGFILE location='" + Win(proposed) + "'>",
          "say <GETLOGFILE var=logfile>",
          "say <GETVAR logfile>",
          "expect " + proposed,  // kelvane shows the answer: it is spelt as the host spells paths
          "say <MESSAGE 'Logging installation to: " + proposed,
          "say ",
          "say '>",
          "log late diagnostic line",
          "say script output",
      });
  EXPECT_EQ(result.code, 0) << result.err;
  // The diagnostic log is the log file's alone: standard error is for what the person must read.
  EXPECT_EQ(result.err.find("diagnostic line"), std::string::npos) << result.err;
  // The folders install/logs did not exist before the run; the front end made them for its log.
  std::string log = ReadBytes(proposed);
  // Everything of the run, also what came before the log was settled.
  for (const char* text : {"kelvane-frontend:", "log: early diagnostic line", "Checking dependencies...\n",
                           "Logging installation to: ", "log: late diagnostic line", "script output\n"})
    EXPECT_NE(log.find(text), std::string::npos) << text << " in:\n" << log;
  // The held lines are written ahead of the later ones, so the log reads in the order of the run.
  EXPECT_LT(log.find("early diagnostic"), log.find("late diagnostic"));

  // A second run appends to it; a logfile the person gives wins over the proposal.
  std::string elsewhere = Path("install/logs/elsewhere.log");
  result = RunFake(
      {
          "say <SETLOGFILE location='" + Win(elsewhere) + "'>",
          "say <GETLOGFILE var=logfile>",
          "say <GETVAR logfile>",
          "expect " + proposed,
          "say <MESSAGE 'second run",
          "say '>",
      },
      {"--set", "logfile=" + proposed});
  EXPECT_EQ(result.code, 0) << result.err;
  std::string both = ReadBytes(proposed);
  // Compares the start of the file with the whole log of the first run, byte for byte; a rewritten
  // or truncated log would differ.
  EXPECT_EQ(both.compare(0, log.size(), log), 0) << "the first run's log is kept:\n" << both;
  // The search starts where the first run's text ends, so only something appended can match.
  EXPECT_NE(both.find("second run", log.size()), std::string::npos) << both;
  // The proposal that was passed over leaves no empty file behind.
  EXPECT_FALSE(Exists(elsewhere));
}

// The log is buffered between messages, not beyond them: each message, and
// what came before it, is in the file while the run goes on, so that a
// front end that dies loses no more than what followed the last message.
TEST_F(FrontEndFakeTest, TheLogHoldsEachMessageWhileTheRunGoesOn) {
  std::string log = Path("install/install.log");
  // The fake reads the log between two questions, while the front end is still running. After the
  // run everything would be in the file anyway, so only a look from inside shows that a message
  // was written out at once.
  Result result = RunFake({
      "say <SETLOGFILE location='" + Win(log) + "'>",
      "say <GETLOGFILE var=logfile>",
      "say <GETVAR logfile>",
      "expect " + log,
      "say <SETVAR var=STEP value='one'>",
      "say <MESSAGE 'first message'>",
      // Answered only once the lines before it are handled.
      "say <GETVAR A>",
      "expect ",
      "contains " + log + " STEP = 'one'",
      "contains " + log + " first message",
      "say <MESSAGE 'second",
      "say message'>",
      "say <GETVAR B>",
      "expect ",
      "contains " + log + " second",
  });
  EXPECT_EQ(result.code, 0) << result.err;
  std::string text = ReadBytes(log);
  // The second message spans two lines, and the log keeps the line end inside it.
  EXPECT_LT(text.find("first message"), text.find("second\nmessage")) << text;
}

// kelvane may ask for the log file again: the answer stays the one it got
// first, and the log stays where it was settled.
TEST_F(FrontEndFakeTest, TheLogFileAnswerIsTheSameWhenAskedAgain) {
  std::string proposed = Path("install/logs/install.log");
  // The variable is asked for three times: after the first proposal, again with nothing changed,
  // and after a second proposal. All three answers name the first file.
  Result result = RunFake({
      "say <SETLOGFILE location='" + Win(proposed) + "'>",
      "say <GETLOGFILE var=logfile>",
      "say <GETVAR logfile>",
      "expect " + proposed,
      "say <MESSAGE 'first'>",
      "say <GETVAR logfile>",
      "expect " + proposed,
      "say <SETLOGFILE location='" + Win(Path("install/logs/other.log")) + "'>",
      "say <GETLOGFILE var=logfile>",
      "say <GETVAR logfile>",
      "expect " + proposed,
      "say <MESSAGE 'second'>",
  });
  EXPECT_EQ(result.code, 0) << result.err;
  std::string log = ReadBytes(proposed);
  // Both messages are in the one file, in order, so the log did not move when the second proposal
  // came.
  EXPECT_LT(log.find("first"), log.find("second")) << log;
  EXPECT_FALSE(Exists(Path("install/logs/other.log")));
}

TEST_F(FrontEndFakeTest, NoLogFileWhenNoneIsSettled) {
  // Neither a proposal nor a value for logfile is given, so the answer is an empty line, and
  // kelvane's message then names no file.
  Result result = RunFake({"say <GETLOGFILE var=logfile>", "say <GETVAR logfile>", "expect ",
                           "say <MESSAGE 'Logging installation to: ", "say ", "say '>"});
  EXPECT_EQ(result.code, 0) << result.err;
  // The run's working directory is the test's own, so a log written under this default-looking
  // name would be found here.
  EXPECT_EQ(ReadBytes(Path("install.log")), "<missing>");
}

// The script is played twice on the same installation. In the first run a.dll goes from "old a" to
// "new a"; the second run finds "new a" and journals that.
TEST_F(FrontEndFakeTest, JournalKeepsACopyOfAFileBeforeItIsReplaced) {
  std::string package = Path("package");
  WriteFile(package + "/bin/a.dll", "new a");
  std::string install = Path("install");
  WriteFile(install + "/bin/a.dll", "old a");
  std::string journal = Path("journal");
  // The SYNC between the JOURNAL and the EXTRACTFILE lines makes sure the copy is finished before
  // the file is replaced; otherwise the journal could hold the new bytes.
  std::vector<std::string> script = {
      "say <JOURNAL file='" + Win(install) + "\\bin\\a.dll'>",
      "say <JOURNAL file='" + Win(install) + "\\.manifest.hive'>",
      "say <SYNC>",
      "expect OK",
      "say <EXTRACTFILE src='bin\\a.dll' dest='" + Win(install) + "\\bin\\a.dll'>",
      "say <SYNC>",
      "expect OK",
  };
  Result result = RunFake(script, {"--package", package, "--journal", journal});
  EXPECT_EQ(result.code, 0) << result.err;
  // The copy is kept under the journal directory at the file's full host path, so files of the
  // same name from different folders do not meet.
  EXPECT_EQ(ReadBytes(journal + install + "/bin/a.dll"), "old a");
  EXPECT_FALSE(Exists(journal + install + "/.manifest.hive")) << "a file that does not exist yet has no copy";
  EXPECT_EQ(ReadBytes(install + "/bin/a.dll"), "new a");

  // A second run keeps the first copy and adds one beside it.
  result = RunFake(script, {"--package", package, "--journal", journal});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(ReadBytes(journal + install + "/bin/a.dll"), "old a");
  // The name is taken by the first run's copy, so the next one gets the suffix ".1". The oldest
  // copy keeps the plain name.
  EXPECT_EQ(ReadBytes(journal + install + "/bin/a.dll.1"), "new a");
}

TEST_F(FrontEndFakeTest, HoldsTheLockFileWhileTheRunLasts) {
  std::string lock = Path("install/.instlock");
  // The fake checks the file after its SYNC was answered, when the front end has handled the
  // SETLOCKFILE line before it. This also shows that the folder install was made for it.
  Result result = RunFake({
      "say <SETLOCKFILE file='" + Win(lock) + "'>",
      "say <SYNC>",
      "expect OK",
      "exists " + lock,
  });
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_FALSE(Exists(lock)) << "removed at the end of the run";

  // Left behind by a run that ended without removing it: nobody holds it.
  WriteFile(lock, "12345\n");
  // A leftover file with a process number in it does not refuse the run: what counts is whether
  // somebody holds the lock, not whether the file exists.
  result = RunFake({"say <SETLOCKFILE file='" + Win(lock) + "'>", "say <SYNC>", "expect OK", "exists " + lock});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_FALSE(Exists(lock));
}

TEST_F(FrontEndFakeTest, LockAndLogFilesAreNeverWrittenThroughALink) {
  std::string install = Path("install"), outside = Path("outside");
  WriteFile(outside + "/precious", "precious\n");
  WriteFile(install + "/logs/kept", "kept");
  std::string lock = install + "/.instlock", log = install + "/logs/install.log";
  // Both names lead to the same outside file, so one snapshot of that folder covers the lock file
  // as well as the log file.
  ASSERT_EQ(symlink((outside + "/precious").c_str(), lock.c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), log.c_str()), 0);
  auto outside_before = TreeSnapshot(outside), install_before = TreeSnapshot(install);

  std::string marker = Path("went-on");
  // Without its lock the run could meet another one, so it is stopped; the touch after the SYNC
  // must not be reached.
  Result locked = RunFake({"say <SETLOCKFILE file='" + Win(lock) + "'>", "say <SYNC>", "read", "touch " + marker});
  EXPECT_EQ(locked.code, 3) << "refused before any change";
  EXPECT_NE(locked.err.find("kelvane-frontend: cannot hold the lock file: " + lock +
                            " is a link, which is never followed; this run is stopped\n"),
            std::string::npos)
      << locked.err;
  EXPECT_FALSE(Exists(marker)) << "kelvane went on";

  // A log file that cannot be written does not stop the run: the question still gets its answer,
  // the trouble goes to standard error and the exit code stays 0.
  Result logged = RunFake({"say <SETLOGFILE location='" + Win(log) + "'>", "say <GETLOGFILE var=logfile>",
                           "say <GETVAR logfile>", "expect " + log, "say <MESSAGE 'a message'>"});
  EXPECT_EQ(logged.code, 0) << logged.err;
  // ELOOP is the error open gives for a link it was told not to follow.
  EXPECT_NE(logged.err.find("kelvane-frontend: cannot write the log file " + log + ": " + strerror(ELOOP)),
            std::string::npos)
      << logged.err;
  EXPECT_EQ(TreeSnapshot(outside), outside_before);
  EXPECT_EQ(TreeSnapshot(install), install_before);
}

// The front end's own files below the installation: their folders are
// looked at as an extraction's are.
TEST_F(FrontEndFakeTest, LockAndLogFilesInALinkedFolderAreRefused) {
  std::string install = Path("install"), outside = Path("outside");
  // Both files already exist behind the links, so an append to the log or a rewrite of the lock
  // would change the snapshot of the outside folder.
  WriteFile(outside + "/install.log", "outside log\n");
  WriteFile(outside + "/run.lock", "outside lock\n");
  fs::create_directories(install);
  ASSERT_EQ(symlink(outside.c_str(), (install + "/logs").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (install + "/locks").c_str()), 0);
  auto outside_before = TreeSnapshot(outside), install_before = TreeSnapshot(install);
  // Has to come first in both scripts. Until the front end knows the installation directory, every
  // path counts as outside it and no folder on the way is looked at.
  std::string set_install = "say <SETVAR var=\"INSTALLDIR\" value='" + Win(install) + "'>";

  std::string lock = install + "/locks/run.lock", marker = Path("went-on");
  Result locked = RunFake({set_install, "say <SETLOCKFILE file='" + Win(lock) + "'>", "say <SYNC>", "read",
                           "touch " + marker});
  // As with a link at the file's own place, a refused lock file stops the run, while the refused
  // log file below is only reported.
  EXPECT_EQ(locked.code, 3) << "refused before any change";
  EXPECT_NE(locked.err.find("kelvane-frontend: cannot hold the lock file " + lock +
                            ": the destination leaves the installation through the link " + install +
                            "/locks; this run is stopped\n"),
            std::string::npos)
      << locked.err;
  EXPECT_FALSE(Exists(marker)) << "kelvane went on";

  std::string log = install + "/logs/install.log";
  Result logged = RunFake({set_install, "say <SETLOGFILE location='" + Win(log) + "'>", "say <GETLOGFILE var=logfile>",
                           "say <GETVAR logfile>", "expect " + log, "say <MESSAGE 'a message'>"});
  EXPECT_EQ(logged.code, 0) << logged.err;
  EXPECT_NE(logged.err.find("kelvane-frontend: cannot write the log file " + log +
                            ": the destination leaves the installation through the link " + install + "/logs\n"),
            std::string::npos)
      << logged.err;
  EXPECT_EQ(TreeSnapshot(outside), outside_before);
  // The installation is unchanged too: no lock or log file was made in another place instead.
  EXPECT_EQ(TreeSnapshot(install), install_before);
}

TEST_F(FrontEndFakeTest, SecondRunOnTheSameInstallationIsRefused) {
  std::string lock = Path("install/.instlock");
  // The first run's fake blocks on this fifo until the test writes to it, which keeps the lock
  // held for as long as the second run needs.
  std::string fifo = Path("go");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Child first = StartFake({
      "say <SETLOCKFILE file='" + Win(lock) + "'>",
      "say <SYNC>",
      "expect OK",
      "say first run holds the lock",
      "fifo-read " + fifo,
      "exists " + lock,
  });
  // The text is sent after the SYNC was answered, so once it is seen the lock is surely held.
  // Starting the second run earlier would leave open which of the two gets it.
  ASSERT_TRUE(ReadUntil(&first, "first run holds the lock")) << first.err_text;

  std::string marker = Path("second-went-on");
  // Two touches of the same marker follow, one after each read, so the refusal is noticed whether
  // the fake would go on at the SYNC or at the later question.
  Result second = RunFake({
      "say <SETLOCKFILE file='" + Win(lock) + "'>",
      "say <JOURNAL file='" + Win(Path("install/.manifest.hive")) + "'>",
      "say <SYNC>",
      "read",
      "touch " + marker,
      "say <GETVAR X>",
      "read",
      "touch " + marker,
  });
  EXPECT_NE(second.code, 0);
  // The holder named is the first front end's own process, not the kelvane it started.
  EXPECT_NE(second.err.find("another installation is running on this installation (lock file " + lock +
                            ", held by process " + std::to_string(first.pid) + "); this run is refused"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(Exists(marker)) << "kelvane went on after the refusal";
  EXPECT_TRUE(Exists(lock)) << "the refused run must not remove the other run's lock";

  // Lets the first run go on. Its script then checks that the lock file is still there, so a
  // refused run that removed it would make this run fail.
  ASSERT_TRUE(TellThroughFifo(fifo, &first));
  EXPECT_EQ(Wait(&first), 0) << first.err_text;
  EXPECT_FALSE(Exists(lock));
}

TEST_F(FrontEndFakeTest, KelvaneDyingOnAQuestionEndsTheRunWithAClearMessage) {
  // The fake kills itself right after its question, so the front end meets the end of the output
  // and of the process instead of a next line.
  Result result = RunFake({"say <GETVAR INSTALLDIR>", "kill-self"});
  EXPECT_EQ(result.code, 1) << "failed, and nothing was changed";
  EXPECT_NE(result.err.find("kelvane was killed by signal 9"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "The installation failed before it changed anything.\n");

  // Dying in the middle of a message that spans lines: the text is still shown.
  result = RunFake({"say <MESSAGE 'half a", "put message", "kill-self"});
  EXPECT_EQ(result.code, 1);
  // The quote is still open when the fake dies. The text so far is shown all the same, and its
  // line is ended before the closing sentence.
  EXPECT_EQ(result.out, "half a\nmessage\nThe installation failed before it changed anything.\n");
}

TEST_F(FrontEndFakeTest, KelvaneClosingItsOutputIsStopped) {
  std::string marker = Path("went-on");
  // After closing its output the fake stays alive and waits for the end of its input. A front end
  // that merely waited for it to exit, with the input still open, would wait without end.
  Result result = RunFake({"say <MESSAGE 'hello", "say '>", "close-stdout", "wait-eof", "touch " + marker});
  EXPECT_NE(result.code, 0);
  EXPECT_NE(result.err.find("kelvane closed its output before it ended"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "hello\nThe installation failed before it changed anything.\n");
  // Shows that the process was stopped and not left to run on to the end of its script.
  EXPECT_FALSE(Exists(marker));
}

TEST_F(FrontEndFakeTest, KelvaneThatCannotBeStartedIsReported) {
  Result result = RunProgram({KELVANE_FRONTEND_BINARY, "--kelvane", Path("no-such-kelvane"), Path("spec.hive")});
  // The code tells a run that did not begin from one that failed, which gives 1.
  EXPECT_EQ(result.code, 3) << "refused before any change";
  EXPECT_NE(result.err.find("cannot start " + Path("no-such-kelvane") + ": No such file or directory"),
            std::string::npos)
      << result.err;
}

// Ctrl-C while the person is being asked ends the run at once: the question
// gives way, kelvane is stopped and nothing was changed.
TEST_F(FrontEndFakeTest, CtrlCAtAQuestionCancelsTheRun) {
  std::string marker = Path("went-on");
  std::string script_path = Path("asks");
  // The fake asks for a directory and then needs the value. The question is thus open on the
  // terminal while the fake waits for its answer, which is the moment the test wants.
  WriteFile(script_path, Joined({"say <INPUTDIR var=INSTALLDIR label='Installation path' default='\\opt\\x'>",
                                 "say <GETVAR INSTALLDIR>", "read", "touch " + marker}));
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(KELVANE_FRONTEND_BINARY, KELVANE_FRONTEND_BINARY, "--kelvane", kFake, "--interactive", script_path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  Watchdog watchdog = WatchdogFor(pid, "kelvane-frontend asking on a terminal", 60000);
  std::string shown;
  // Reads until the whole prompt has appeared. A key sent before the question is asked would test
  // an interrupt at some other point of the run.
  while (shown.find("Installation path [\\opt\\x]: ") == std::string::npos) {
    char buffer[256];
    struct pollfd fd = {terminal, POLLIN, 0};
    // Waits no longer than the watchdog has left, so a prompt that does not come ends the loop and
    // fails the assertion below instead of hanging the test.
    if (poll(&fd, 1, RemainingMs(watchdog)) <= 0) break;
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_NE(shown.find("Installation path"), std::string::npos) << shown;
  // The byte 3 is Ctrl-C. The terminal turns it into SIGINT for its foreground process group, as
  // it does for a person at the keyboard; calling kill would leave that path out.
  ASSERT_EQ(write(terminal, "\x03", 1), 1);
  shown += ReadTerminal(terminal, &watchdog);
  close(terminal);
  int status = WaitForExit(&watchdog);
  // 4 is the code of a cancelled run, apart from 1 for a failed one and 3 for a refused one.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << shown;
  EXPECT_NE(shown.find("The installation was cancelled before it changed anything."), std::string::npos) << shown;
  EXPECT_FALSE(Exists(marker)) << "kelvane went on";
}

TEST_F(FrontEndFakeTest, InteractiveAsksForDirectoryAndChoice) {
  // The two EXPECTED lines are placeholders that the loop replaces for each case. The SETVAR comes
  // first so that the directory has a value even when nobody is asked.
  std::vector<std::string> script = {
      "say <SETVAR var=\"INSTALLDIR\" value='\\opt\\detected'>",
      "say <INPUTDIR var=INSTALLDIR label='Installation path' default='\\opt\\detected'>",
      "say <INPUTCHOICE var=BACKUP label='Save a backup?' choices='Yes:No'>",
      "say <GETVAR INSTALLDIR>",
      "expect EXPECTED_DIR",
      "say <GETVAR BACKUP>",
      "expect EXPECTED_CHOICE",
  };
  // The input is what the person types, one line for each question. In the first case "maybe" is
  // no valid choice and is asked again, then "n" is taken as "No"; the answer sent to kelvane is
  // the choice as the tag spells it.
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string input;
    std::string directory, choice;
  } cases[] = {
      {"typed answers", {"--interactive"}, "/typed/dir\nmaybe\nn\n", "/typed/dir", "No"},
      {"empty answers take the defaults", {"--interactive"}, "\n\n", "\\opt\\detected", "Yes"},
      // kelvane would take a relative answer from its own directory.
      {"a relative answer is made absolute here", {"--interactive"}, "rel/dir\n\n", Path("rel/dir"), "Yes"},
      {"without --interactive the values stay", {"--set", "BACKUP=no"}, "/ignored\ny\n", "\\opt\\detected", "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = script;
    // Indexes 4 and 6 are the two expect lines of the script above; they have to move along when a
    // line is added to it.
    lines[4] = "expect " + c.directory;
    lines[6] = "expect " + c.choice;
    Result result = RunFake(lines, c.options, c.input);
    EXPECT_EQ(result.code, 0) << result.err;
    if (c.options[0] == "--interactive") {
      EXPECT_NE(result.out.find("Installation path [\\opt\\detected]: "), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("Save a backup? (Yes/No) [Yes]: "), std::string::npos) << result.out;
    } else {
      // Without --interactive no question is shown and the waiting input is left unread. BACKUP
      // keeps the "no" from the command line, in that spelling, and the directory stays what the
      // SETVAR gave.
      EXPECT_EQ(result.out, "");
    }
  }
  // An invalid choice is asked again.
  Result result = RunFake({script[2], "say <GETVAR BACKUP>", "expect No"}, {"--interactive"}, "maybe\nno\n");
  // The fake expects "No", so the first answer "maybe" was not passed on; the person was told the
  // valid choices and the second line was used.
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find("Please answer Yes/No."), std::string::npos) << result.out;
}

// The end of input at a question is no answer: the run is cancelled before
// kelvane goes on, at the directory question and at the choice alike.
TEST_F(FrontEndFakeTest, EndOfInputAtAQuestionCancelsTheRun) {
  // An empty input ends at the first question. One line answers the directory and lets the input
  // end at the choice, so both kinds of question are covered by the same script.
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {{"at the directory", ""}, {"at the choice", "/typed/dir\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string marker = Path("went-on");
    Result result = RunFake({"say <INPUTDIR var=INSTALLDIR label='Installation path' default='\\opt\\x'>",
                             "say <INPUTCHOICE var=BACKUP label='Save a backup?' choices='Yes:No'>",
                             "say <GETVAR INSTALLDIR>", "read", "touch " + marker},
                            {"--interactive"}, c.input);
    // An empty line would take the default, as the test above shows. The end of the input is told
    // apart from that and gives the code of a cancelled run.
    EXPECT_EQ(result.code, 4) << result.out << result.err;
    EXPECT_NE(result.err.find("cancelled: the input ended at a question; kelvane is stopped"), std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("The installation was cancelled before it changed anything."), std::string::npos)
        << result.out;
    EXPECT_FALSE(Exists(marker)) << "kelvane went on";
  }
}

TEST_F(FrontEndFakeTest, TranscriptRecordsBothDirectionsInOrder) {
  std::string transcript = Path("dialogue.txt");
  // "read" takes each answer, so the fake does not run ahead and the order in the transcript is
  // settled.
  Result result = RunFake({"say <GETVAR SILENT>", "read", "say <MESSAGE 'a", "say b'>", "say <SYNC>", "read"},
                          {"--set", "SILENT=yes", "--transcript", transcript});
  EXPECT_EQ(result.code, 0) << result.err;
  std::string text = ReadBytes(transcript);
  // ">" marks what kelvane sent and "<" what it was answered. A message over two lines gets the
  // mark on both, so every line of the file shows its direction.
  EXPECT_NE(text.find("> <GETVAR SILENT>\n< yes\n> <MESSAGE 'a\n> b'>\n> <SYNC>\n< OK\n"), std::string::npos)
      << text;
}

TEST_F(FrontEndFakeTest, RejectsBadOptions) {
  // The arguments follow a valid --kelvane, so a failure comes from the one thing each case gets
  // wrong. The empty list leaves out the spec file.
  struct Case {
    std::vector<std::string> args;
    const char* reported;
  } cases[] = {
      {{"--set", "NOVALUE", "spec"}, "expected NAME=VALUE"},
      {{"--set", "A=two\nlines", "spec"}, "holds a line end"},
      {{"--bogus", "spec"}, "unknown option --bogus"},
      {{}, "give exactly one spec file"},
      {{"--answers", "/nonexistent/answers", "spec"}, "cannot read /nonexistent/answers"},
      {{"--recover", "/tmp", "spec"}, "--recover takes no spec file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", kFake};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result result = RunProgram(args);
    // The usage code tells a wrong command line from a run that failed; the text says which part
    // was wrong.
    EXPECT_EQ(result.code, kExitUsage) << c.reported;
    EXPECT_NE(result.err.find(c.reported), std::string::npos) << result.err;
  }
  Result help = RunProgram({KELVANE_FRONTEND_BINARY, "--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* option : {"--set", "--answers", "--package", "--kelvane", "--interactive", "--verbose",
                             "--journal", "--transcript", "--recover", "--no-transaction", "--help"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  // The form a Windows administrator tries first asks for the same text.
  Result asked = RunProgram({KELVANE_FRONTEND_BINARY, "/?"});
  EXPECT_EQ(asked.code, 0);
  // Compared as a whole, so the two forms cannot drift apart.
  EXPECT_EQ(asked.out, help.out);
  EXPECT_EQ(asked.err, "");
}

// Whether the process has ended: gone, or a zombie nobody has reaped yet.
bool Ended(pid_t pid) {
  std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  // ReadBytes returns this text for a file that is not there, so a process that is gone altogether
  // is recognised by it.
  if (stat == "<missing>") return true;
  // The command name stands in parentheses and may itself hold spaces or a ")", so the search is
  // for the last one. The state letter is two characters on: in "12 (a b) Z 1" it is the Z.
  size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

TEST(ChildWatchdogTest, AChildThatDoesNotEndIsKilledWithItsGroupAndFailsTheTest) {
  static Result result;  // EXPECT_NONFATAL_FAILURE sees no locals
  // The shell prints the number of a background sleep and then becomes a sleep itself, so the
  // group has two processes when the 300 ms are over. The macro passes only if the watchdog
  // reports that as a failure with this text.
  EXPECT_NONFATAL_FAILURE(result = RunProgram({"/bin/sh", "-c", "sleep 30 & echo $!; exec sleep 30"},
                                              {.timeout_ms = 300}),
                          "did not finish within 300 ms; it was killed with its process group");
  // A child ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ(result.code, 128 + SIGKILL);
  pid_t started = static_cast<pid_t>(atoi(result.out.c_str()));
  ASSERT_GT(started, 0) << result.out;
  // The background sleep is not this process's own child, so it cannot be waited for. It is looked
  // at every 10 ms for up to 5 s instead.
  for (int wait_ms = 0; !Ended(started) && wait_ms < 5000; wait_ms += 10) poll(nullptr, 0, 10);
  EXPECT_TRUE(Ended(started)) << "what the child started is killed with it";
}

TEST_F(FrontEndFakeTest, FakeKelvaneGivesUpOnAnAnswerThatNeverComes) {
  std::string script = Path("waits");
  // One second in place of the usual waiting time keeps the test short. The script's third entry
  // is the expect, which is the place the error message names.
  WriteFile(script, Joined({"answer-timeout 1", "say <GETVAR X>", "expect x"}));
  Child fake = Start({kFake, script});  // its input stays open and silent
  // False means that the output ended without the text, so this also waits until the fake has
  // given up.
  EXPECT_FALSE(ReadUntil(&fake, "never shown"));
  EXPECT_EQ(Wait(&fake), 96);
  EXPECT_EQ(fake.out_text, "<GETVAR X>\n");
  EXPECT_EQ(fake.err_text, "fake kelvane: line 3: expect got nothing within 1 s\n");
}

// --- whole runs with kelvane itself and the sample product ---

void CopyTree(const std::string& from, const std::string& to) {
  struct stat st;
  ASSERT_EQ(stat(from.c_str(), &st), 0) << from;
  if (S_ISDIR(st.st_mode)) {
    mkdir(to.c_str(), 0755);
    // The names are collected and the folder closed before the recursion starts, so a deep tree
    // does not hold one open handle per level.
    std::vector<std::string> names;
    if (DIR* dir = opendir(from.c_str())) {
      while (struct dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
      closedir(dir);
    }
    for (const std::string& name : names) CopyTree(from + "/" + name, to + "/" + name);
    return;
  }
  WriteFile(to, ReadBytes(from), st.st_mode & 0777);
}

// Reads four bytes, lowest first: 02 00 00 00 is 2. Too close to the end it returns 0 instead of
// reading past it. The casts to unsigned char keep a byte of 0x80 or more from being widened as a
// negative number.
uint32_t Le32(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// The entry names of a backup archive, read from its index.
std::vector<std::string> ArchiveNames(const std::string& path) {
  std::vector<std::string> names;
  std::string bytes = ReadBytes(path);
  if (bytes.size() < 8) return names;
  // The last four bytes give the size of the tail, themselves included, so the index is found from
  // the end of the file without reading the entries before it.
  uint32_t tail = Le32(bytes, bytes.size() - 4);
  // Checked before the subtraction below, which would wrap around for a tail larger than the file.
  if (tail < 8 || tail > bytes.size()) return names;
  size_t at = bytes.size() - tail;
  if (tail == 8) return names;  // no entries: comment length and tail size only
  uint32_t count = Le32(bytes, at);
  at += 4;
  for (uint32_t i = 0; i < count && at + 4 <= bytes.size(); ++i) {
    uint32_t length = Le32(bytes, at);
    // An entry is a length, the name and 16 more bytes: "lib\core.dat" has 12 characters and takes
    // 4 + 12 + 16 = 32. A length that runs past the end stops the loop with the names read so far.
    if (at + 4 + length + 16 > bytes.size()) break;
    names.push_back(bytes.substr(at + 4, length));
    at += 4 + length + 16;
  }
  return names;
}

// Tells whether the sample server runs, by connecting to the socket its lock stands for. A
// connection succeeds only while some process listens there, so a server that has ended leaves no
// trace to mislead the test.
bool LockExists(const std::string& name) {
  std::string address = "kelvane-event:" + name;
  struct sockaddr_un where;
  memset(&where, 0, sizeof where);
  where.sun_family = AF_UNIX;
  // The first byte of the path stays zero, which on Linux puts the name in the abstract namespace,
  // with no file behind it.
  memcpy(where.sun_path + 1, address.data(), address.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  bool connected = connect(fd, reinterpret_cast<struct sockaddr*>(&where),
                           static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + address.size())) == 0;
  close(fd);
  return connected;
}

// Sets up a small product in a fresh directory for runs with kelvane itself. Spec writes an
// example spec file with the test's own lock name, Install builds the command line around it, and
// StartServer starts the product under the same lock name.
class SampleInstallTest : public ::testing::Test {
 protected:
  TempDir temp;
  std::string product, lock_name;
  std::vector<std::string> env;

  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    product = temp.path() + "/product";
    WriteFile(product + "/conf/server.conf", "# as shipped\nport=7100\n");
    // The server's own binary is put in place by hand, so the product can be started before
    // anything was installed.
    WriteFile(product + "/bin/kelvane-sample-server", ReadBytes(KELVANE_SAMPLE_SERVER_BINARY), 0755);
    static int count = 0;
    // Lock names are shared by the whole machine, not kept in the test's directory. The process
    // number and the counter keep tests that run side by side from stopping each other's server.
    lock_name = "KelvaneSampleTest." + std::to_string(getpid()) + "." + std::to_string(++count);
    mkdir((temp.path() + "/system").c_str(), 0755);
    // Points the catalog and the registry into the test's directory. With /bin/false as systemctl
    // each such call fails at once, so no service of the host is touched.
    env = {"KELVANE_SYSTEM_DIR=" + temp.path() + "/system", "KELVANE_REGISTRY=" + temp.path() + "/registry.hive",
           "KELVANE_SYSTEMCTL=/bin/false"};
  }

  void TearDown() override {
    std::string pid = ReadBytes(temp.path() + "/server.pid");
    // Ends a server that a failed test left running. Tests that start none have no such file, and
    // without the comparison atoi would make 0 of the text, which kill takes as the test's own
    // process group.
    if (pid != "<missing>") kill(atoi(pid.c_str()), SIGTERM);
  }

  // The example spec file, with a lock name of this test's own.
  std::string Spec(const std::string& name, const std::string& extra_from = "", const std::string& extra = "") {
    std::string text = ReadBytes(std::string(KELVANE_SOURCE_DIR) + "/examples/" + name + ".hive");
    text = Replaced(text, "LockName=KelvaneSampleServer", "LockName=" + lock_name);
    // Puts the extra lines directly after the given text, which is kept. A test uses this to add a
    // script or a file entry at a fixed place of the example.
    if (!extra_from.empty()) text = Replaced(text, extra_from, extra_from + extra);
    std::string path = temp.path() + "/" + name + ".hive";
    WriteFile(path, text);
    return path;
  }

  std::string Package(const std::string& name) { return std::string(KELVANE_SOURCE_DIR) + "/examples/package/" + name; }

  void StartServer() {
    Result started = RunProgram({product + "/bin/kelvane-sample-server", "--daemon", "--lock", lock_name,
                                 "--pid-file", temp.path() + "/server.pid", "--log", temp.path() + "/server.log"});
    ASSERT_EQ(started.code, 0) << started.err;
    // The run that follows has to find the product running, so the lock is checked before
    // StartServer returns.
    ASSERT_TRUE(LockExists(lock_name));
  }

  std::vector<std::string> Install(const std::string& spec, const std::string& package,
                                   std::vector<std::string> more = {}) {
    std::vector<std::string> args = {KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--package", package,
                                     "--set", "SILENT=yes", "--set", "INSTALLDIR=" + product, "--set",
                                     "BACKUP=yes", "--set", "LOCALONLY=no"};
    // The extra options come after the defaults, so a --set among them wins over one given here.
    // The spec file goes last.
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(spec);
    return args;
  }
};

TEST_F(SampleInstallTest, SilentPatchInstallationWhileTheProductRuns) {
  // The server runs before the first installation too, so both runs have to stop it before they
  // replace its files.
  StartServer();
  Result base = RunProgram(Install(Spec("base"), Package("base")), {.env = env});
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  EXPECT_FALSE(LockExists(lock_name));
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), "sample core library, revision 1\n");

  // The base run stopped the server, so it is started again to give the patch a running product as
  // well.
  StartServer();
  std::string journal = temp.path() + "/journal";
  Result patch = RunProgram(Install(Spec("patch"), Package("patch"), {"--journal", journal}), {.env = env});
  ASSERT_EQ(patch.code, 0) << patch.out << patch.err;
  // The texts come from the title, the stopping of the product, the PreInstall script and the end,
  // so they show that the run went through all its stages on standard output.
  for (const char* text : {"Kelvane Sample Server 7.1.0.3 SP1 Installer\n",
                           "Kelvane Sample Server is running as an application. Stopping...\n",
                           "Kelvane Sample Server has stopped.\n",
                           "pre-install core: configuration saved as conf/server.conf.before-SP1\n",
                           "\nInstallation succeeded.\n"})
    EXPECT_NE(patch.out.find(text), std::string::npos) << text << " in:\n" << patch.out;

  // The product was stopped through its lock.
  EXPECT_FALSE(LockExists(lock_name));
  // The server's own log tells how it ended: it was asked to through the lock, not killed by a
  // signal.
  EXPECT_NE(ReadBytes(temp.path() + "/server.log").find("stop requested through the lock"), std::string::npos);

  // The files of the patch are in place.
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), "sample core library, revision 2\n");
  EXPECT_NE(ReadBytes(product + "/web/index.html").find("web revision 2"), std::string::npos);
  EXPECT_NE(ReadBytes(product + "/web/help.html").find("Added by SP1"), std::string::npos);
  // The saved copy holds the text of revision 1, so the script ran before the patch put its own
  // configuration in place.
  EXPECT_NE(ReadBytes(product + "/conf/server.conf.before-SP1").find("core revision 1"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((product + "/tools/status.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the tool stays executable";

  // The manifest records the patch, and the replaced revisions are archived.
  std::string manifest = ReadBytes(product + "/.manifest.hive");
  // The dots give the depth of an entry in the hive file, so the line ends and dots in these texts
  // pin down the level as well as the name.
  for (const char* text : {"\n.SP1\n..Uses\n", "...core=2\n", "...web=2\n", "...tools=2\n", ".web\n..CurrentRevision=2\n",
                           ".....web\\help.html=web\\help.html\n"})
    EXPECT_NE(manifest.find(text), std::string::npos) << text << " in:\n" << manifest;
  // The archive carries the revision it replaces: core went from 1 to 2, so the old files are in
  // core-1.bak. The names are compared in order and in the spelling of the spec file.
  EXPECT_EQ(ArchiveNames(product + "/.backups/core-1.bak"),
            (std::vector<std::string>{"lib\\core.dat", "conf\\server.conf"}));
  std::vector<std::string> web = ArchiveNames(product + "/.backups/web-1.bak");
  EXPECT_EQ(web.size(), 2u) << "index.html and app.js; help.html did not exist yet";
  // The manifest of the base run was kept before it was replaced.
  EXPECT_NE(ReadBytes(journal + product + "/.manifest.hive").find(".Base\n"), std::string::npos);
  // Together with the line above: the journal's copy knows the base and not the patch, so it was
  // taken before the manifest was rewritten.
  EXPECT_EQ(ReadBytes(journal + product + "/.manifest.hive").find(".SP1\n"), std::string::npos);

  EXPECT_NE(ReadBytes(temp.path() + "/system/orvpatches.hive").find("Kelvane Sample Server="), std::string::npos);
  std::string log = ReadBytes(product + "/logs/install.log");
  EXPECT_NE(log.find("frontend: extracted web\\help.html -> " + product + "/web/help.html"), std::string::npos)
      << log;
  EXPECT_NE(log.find("log: Checking for process via lock `" + lock_name + "'"), std::string::npos) << log;
  EXPECT_FALSE(Exists(product + "/.instlock"));
}

// Found before kelvane starts: the run is refused and nothing is changed
// (until transactions it ran through, and failed at the extraction).
TEST_F(SampleInstallTest, MissingPackageFileFailsTheRunThoughKelvaneSucceeds) {
  Result base = RunProgram(Install(Spec("base"), Package("base")), {.env = env});
  ASSERT_EQ(base.code, 0) << base.out << base.err;
  std::string manifest = ReadBytes(product + "/.manifest.hive");
  std::string package = temp.path() + "/package";
  // A copy, because two files of the package are spoiled below.
  CopyTree(Package("patch"), package);
  // One file is removed and the other is replaced by a folder of its name. The check has to tell
  // these apart, as the two messages expected below do.
  ASSERT_EQ(unlink((package + "/web/help.html").c_str()), 0);
  ASSERT_EQ(unlink((package + "/lib/core.dat").c_str()), 0);
  ASSERT_EQ(mkdir((package + "/lib/core.dat").c_str(), 0755), 0);
  Result patch = RunProgram(Install(Spec("patch"), package), {.env = env});
  EXPECT_EQ(patch.code, 3);
  // Nothing on standard output, not even the installer's title, so the refusal came before kelvane
  // had anything to show.
  EXPECT_EQ(patch.out, "");
  for (const std::string& text : {"the package file web\\help.html of component web is missing from " + package + "\n",
                                  "the package file lib\\core.dat of component core is not a file in " + package + "\n",
                                  std::string("2 package files are not there; this run is refused before anything is "
                                              "changed\n")})
    EXPECT_NE(patch.err.find(text), std::string::npos) << text << " in:\n" << patch.err;
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), "sample core library, revision 1\n");
  // The manifest is compared whole with the one the base run left, so not a byte of it was
  // rewritten.
  EXPECT_EQ(ReadBytes(product + "/.manifest.hive"), manifest);
  EXPECT_FALSE(Exists(product + "/.instlock"));

  // A listing extracts nothing: the same package may be listed.
  Result listing = RunProgram(Install(Spec("patch"), package, {"--set", "LISTCOMPONENTS=on"}), {.env = env});
  // With LISTCOMPONENTS set the run needs no package files, so the two that are missing do not
  // refuse it.
  EXPECT_EQ(listing.code, 0) << listing.err;
}

TEST_F(SampleInstallTest, SecondConcurrentRunIsRefusedByTheLockFile) {
  // The first run's PreInstall script waits on a fifo: the lock is held then.
  std::string fifo = temp.path() + "/go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string script = temp.path() + "/wait.sh";
  // The script says that it runs and then blocks opening the fifo, until the test opens it for
  // writing. All this time kelvane waits for the script and the front end keeps its lock.
  WriteFile(script, "#!/bin/sh\necho 'first run is installing'\nread line < " + fifo + "\n", 0755);
  // The script is added as a PreInstall entry right after the revision of the base's component;
  // the dots set its depth in the spec file.
  std::string spec = Spec("base", "...Revision=1\n", "...PreInstall\n....Win32\n.....x64\n......1=" + script + "\n");
  Child first = Start(Install(spec, Package("base")), {.env = env});
  // The script's text is the sign that the first run is past taking its lock and has not yet begun
  // to extract.
  ASSERT_TRUE(ReadUntil(&first, "first run is installing")) << first.out_text << first.err_text;
  ASSERT_TRUE(Exists(product + "/.instlock"));

  Result second = RunProgram(Install(Spec("base"), Package("base")), {.env = env});
  EXPECT_NE(second.code, 0);
  EXPECT_NE(second.err.find("another installation is running on this installation (lock file " + product +
                            "/.instlock, held by process " + std::to_string(first.pid) + "); this run is refused"),
            std::string::npos)
      << second.err;
  // The second run was stopped before kelvane announced the installation, so no script or file of
  // it came into play.
  EXPECT_EQ(second.out.find("Installing..."), std::string::npos) << second.out;
  EXPECT_TRUE(Exists(product + "/.instlock"));

  ASSERT_TRUE(TellThroughFifo(fifo, &first));
  // The first run goes on to a normal end, which shows that the refused one disturbed nothing it
  // needed.
  EXPECT_EQ(Wait(&first), 0) << first.out_text << first.err_text;
  EXPECT_NE(first.out_text.find("\nInstallation succeeded.\n"), std::string::npos);
  EXPECT_FALSE(Exists(product + "/.instlock"));
}

// Links planted in the installation and the system directory, as whoever may
// write there could plant them: no run writes through one. The old fixed
// names of the temporaries are planted too; the temporaries' names are
// unpredictable now, so nothing meets them.
class PlantedLinkTest : public SampleInstallTest {
 protected:
  std::string Outside(const std::string& name = "") const {
    return temp.path() + "/outside" + (name.empty() ? "" : "/" + name);
  }

  // A file outside every directory a run writes to, and a link to it at link.
  void Plant(const std::string& link, const std::string& name, const std::string& bytes = "precious\n") {
    // The target has bytes of its own, so writing through the link would show as a difference
    // between the snapshots of the outside folder.
    WriteFile(Outside(name), bytes);
    // A link may be planted where no run has been yet, such as in .backups before the first
    // installation, so its folder is made first.
    fs::create_directories(fs::path(link).parent_path());
    ASSERT_EQ(symlink(Outside(name).c_str(), link.c_str()), 0) << link;
  }

  Result Run(const std::string& name) { return RunProgram(Install(Spec(name), Package(name)), {.env = env}); }

  // The link is still there as planted: nobody removed or replaced it.
  void ExpectStillPlanted(const std::string& link, const std::string& name) {
    std::error_code error;
    // Reads the link without following it. If it was replaced by a file or removed, the path comes
    // back empty and the message says why, instead of an exception ending the test.
    EXPECT_EQ(fs::read_symlink(link, error).string(), Outside(name)) << link << ": " << error.message();
  }

  void ExpectPlainFile(const std::string& path) {
    std::error_code error;
    // symlink_status looks at the name itself, so a link to a regular file does not pass here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path, error))) << path << " is not a file of its own";
  }
};

TEST_F(PlantedLinkTest, AtTheManifestsOldTemporary) {
  // The base has to be installed first: the patch then rewrites an existing manifest, which is the
  // step this test is about.
  ASSERT_EQ(Run("base").code, 0);
  const std::string link = product + "/.manifest.hive.tmp";
  Plant(link, "manifest-target");
  auto before = TreeSnapshot(Outside());
  Result patch = Run("patch");
  EXPECT_EQ(patch.code, 0) << patch.out << patch.err;
  EXPECT_EQ(TreeSnapshot(Outside()), before);
  ExpectStillPlanted(link, "manifest-target");
  // The run did write the manifest, so the untouched link is not merely the result of nothing
  // having been saved.
  EXPECT_NE(ReadBytes(product + "/.manifest.hive").find("\n.SP1\n"), std::string::npos);
}

TEST_F(PlantedLinkTest, AtTheCatalogsOldTemporary) {
  ASSERT_EQ(Run("base").code, 0);
  const std::string link = temp.path() + "/system/orvpatches.hive.tmp";
  Plant(link, "catalog-target");
  auto before = TreeSnapshot(Outside());
  const std::string catalog = temp.path() + "/system/orvpatches.hive";
  struct stat saved_by_base, saved_by_patch;
  // Taken before the patch, to be compared with the file's inode afterwards.
  ASSERT_EQ(stat(catalog.c_str(), &saved_by_base), 0);
  Result patch = Run("patch");
  EXPECT_EQ(patch.code, 0) << patch.out << patch.err;
  EXPECT_EQ(TreeSnapshot(Outside()), before);
  ExpectStillPlanted(link, "catalog-target");
  ExpectPlainFile(catalog);
  ASSERT_EQ(stat(catalog.c_str(), &saved_by_patch), 0);
  // A file replaced by a new one under the same name has another inode; one written in place would
  // keep it.
  EXPECT_NE(saved_by_patch.st_ino, saved_by_base.st_ino) << "the patch run saved the catalog anew";
  EXPECT_NE(ReadBytes(catalog).find("Kelvane Sample Server="), std::string::npos);
}

TEST_F(PlantedLinkTest, AtAnExtractionsOldTemporary) {
  ASSERT_EQ(Run("base").code, 0);
  // Both names belong to files the patch replaces, so the planted links lie right beside the place
  // where the extraction works.
  Plant(product + "/lib/core.dat.kelvane-new", "core-target");
  Plant(product + "/conf/server.conf.kelvane-new", "conf-target");
  auto before = TreeSnapshot(Outside());
  Result patch = Run("patch");
  EXPECT_EQ(patch.code, 0) << patch.out << patch.err;
  EXPECT_EQ(TreeSnapshot(Outside()), before);
  ExpectStillPlanted(product + "/lib/core.dat.kelvane-new", "core-target");
  ExpectStillPlanted(product + "/conf/server.conf.kelvane-new", "conf-target");
  EXPECT_EQ(ReadBytes(product + "/lib/core.dat"), "sample core library, revision 2\n");
}

// A link where the run keeps a file of its own (the manifest, a backup
// archive) could be kept only as a link no rollback puts back, or by copying
// what it points at: the run is undone, naming it, and the link stays as
// planted.
TEST_F(PlantedLinkTest, AtTheManifestItself) {
  ASSERT_EQ(Run("base").code, 0);
  std::string manifest = product + "/.manifest.hive";
  // The manifest's own bytes go to the link's target, so reading through the link would give a
  // valid manifest. The run can therefore fail only because the name is a link.
  std::string recorded = ReadBytes(manifest);
  ASSERT_EQ(unlink(manifest.c_str()), 0);
  Plant(manifest, "manifest.hive", recorded);
  auto before = TreeSnapshot(Outside());
  auto installed = TreeSnapshot(product);
  installed.erase("logs/install.log");  // the failed run's lines are added to it
  Result patch = Run("patch");
  // Code 1 stands for a failed run that left nothing changed, which the comparison of the two
  // trees below confirms.
  EXPECT_EQ(patch.code, 1) << patch.out << patch.err;
  EXPECT_NE(patch.err.find(manifest + " is a link; it is not followed"), std::string::npos) << patch.err;
  EXPECT_EQ(TreeSnapshot(Outside()), before);
  ExpectStillPlanted(manifest, "manifest.hive");
  auto after = TreeSnapshot(product);
  after.erase("logs/install.log");
  // Files the patch had already replaced are back at their old bytes, and no archive or temporary
  // of the failed run remains.
  EXPECT_EQ(after, installed);
}

TEST_F(PlantedLinkTest, AtABackupArchive) {
  // The name the base run gives to the archive of core, so the link meets the very first backup
  // that is made.
  std::string archive = product + "/.backups/core-0.bak";
  Plant(archive, "archive-target");
  auto before = TreeSnapshot(Outside());
  Result base = Run("base");
  EXPECT_EQ(base.code, 1) << base.out << base.err;
  EXPECT_NE(base.err.find(archive + " is a link; it is not followed"), std::string::npos) << base.err;
  EXPECT_EQ(TreeSnapshot(Outside()), before);
  ExpectStillPlanted(archive, "archive-target");
}

// The product's folder lib leads elsewhere: its file there is not replaced.
// The check before the run sees it, and the run is refused before anything
// changes.
TEST_F(PlantedLinkTest, LinkedFolderInTheInstallation) {
  ASSERT_EQ(Run("base").code, 0);
  fs::create_directories(Outside());
  // The folder moves out with its file and the link leads back to it. The path lib/core.dat still
  // opens and reads as before, so only a look at the folder itself shows the difference.
  fs::rename(product + "/lib", Outside("lib"));
  ASSERT_EQ(symlink(Outside("lib").c_str(), (product + "/lib").c_str()), 0);
  auto before = TreeSnapshot(Outside()), inside = TreeSnapshot(product);
  Result patch = Run("patch");
  // The code for a refusal and not the one for an undone run: the check happens before the lock or
  // the log is touched, so here the product's tree is compared whole, log included.
  EXPECT_EQ(patch.code, kExitRefused);
  EXPECT_NE(patch.err.find("kelvane-frontend: error: /Patch/Components/core/Files/Win32/x64/lib\\core.dat: cannot be "
                           "extracted to " + product + "/lib/core.dat: the destination leaves the installation "
                           "through the link " + product + "/lib\n"),
            std::string::npos)
      << patch.err;
  EXPECT_EQ(TreeSnapshot(Outside()), before);
  EXPECT_EQ(TreeSnapshot(product), inside);
  EXPECT_EQ(ReadBytes(Outside("lib/core.dat")), "sample core library, revision 1\n");
}

// A link at a file's place may have been planted by the product's own
// account: the backup would read what it points to into an archive that
// account can read. The run is refused before anything changes, and
// nothing is read through the link.
TEST_F(PlantedLinkTest, InstalledFileThatIsALink) {
  ASSERT_EQ(Run("base").code, 0);
  std::string conf = product + "/conf/server.conf";
  ASSERT_EQ(unlink(conf.c_str()), 0);
  // The target differs from the packaged configuration, so its text would be recognisable in
  // whatever had read it.
  Plant(conf, "server.conf", "port=7200\n");
  auto before = TreeSnapshot(Outside()), inside = TreeSnapshot(product);
  Result patch = Run("patch");
  EXPECT_EQ(patch.code, kExitRefused) << patch.out << patch.err;
  EXPECT_NE(patch.err.find("kelvane-frontend: error: /Patch/Components/core/Files/Win32/x64/conf\\server.conf: "
                           "cannot be extracted to " + conf + ": it is a link, which is not followed\n"),
            std::string::npos)
      << patch.err;
  EXPECT_EQ(TreeSnapshot(Outside()), before);
  EXPECT_EQ(TreeSnapshot(product), inside);
  ExpectStillPlanted(conf, "server.conf");
  // No archive was made, so the bytes behind the link did not get into one.
  EXPECT_FALSE(Exists(product + "/.backups/core-1.bak"));
}

// A destination the spec file names outright is the vendor's choice: its
// folders are not the installation's and are not looked at, but a link at
// the file's own place is still replaced, not written through.
TEST_F(PlantedLinkTest, AbsoluteDestinationIsListedAndNeverWrittenThroughALink) {
  std::string real = temp.path() + "/elsewhere/real", linked = temp.path() + "/elsewhere/linked";
  fs::create_directories(real);
  // The folder on the way is a link and the file's own place holds one too. The first is followed,
  // as it lies outside the installation; the second is replaced.
  ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
  Plant(real + "/hook.sh", "hook-target");
  auto before = TreeSnapshot(Outside());
  std::string spec =
      Spec("base", "......tools\\status.sh=\n", "......scripts\\post-install.sh=" + Win(linked) + "\\hook.sh\n");
  Result base = RunProgram(Install(spec, Package("base")), {.env = env});
  EXPECT_EQ(base.code, 0) << base.out << base.err;
  EXPECT_EQ(TreeSnapshot(Outside()), before);
  ExpectPlainFile(real + "/hook.sh");
  // The file arrived behind the linked folder with the package's bytes, while the planted target
  // kept its own.
  EXPECT_EQ(ReadBytes(real + "/hook.sh"), ReadBytes(Package("base") + "/scripts/post-install.sh"));
  std::string log = ReadBytes(product + "/logs/install.log");
  EXPECT_NE(log.find("frontend: absolute destination: " + linked + "/hook.sh\n"), std::string::npos) << log;
  // The destinations inside the product are absolute paths on the host as well, but they are not
  // reported as such.
  EXPECT_EQ(log.find("absolute destination: " + product), std::string::npos) << log;
}

TEST_F(SampleInstallTest, KelvaneKilledWhileItWaitsOnAQuestion) {
  // Interactive and without a directory: kelvane asks for it and waits.
  Child run = Start({KELVANE_FRONTEND_BINARY, "--kelvane", KELVANE_BINARY, "--interactive", "--verbose",
                     "--package", Package("base"), Spec("base")},
                    {.env = env});
  // Once the question is shown, kelvane has sent it and is waiting for the value, so the signal
  // below hits it in that state.
  ASSERT_TRUE(ReadUntil(&run, "Installation path")) << run.out_text << run.err_text;
  // With --verbose the front end reports the child's process number as "(pid N". Skipping the 5
  // characters of "(pid " leaves the digits for atoi.
  size_t at = run.err_text.find("(pid ");
  ASSERT_NE(at, std::string::npos) << run.err_text;
  pid_t kelvane = static_cast<pid_t>(atoi(run.err_text.c_str() + at + 5));
  ASSERT_GT(kelvane, 0);
  ASSERT_EQ(kill(kelvane, SIGKILL), 0);
  // The answer is typed after kelvane is dead, so the front end finds that out while it tries to
  // go on with the dialogue. It has to end with a message, not with SIGPIPE.
  WriteInput(&run, product + "\n");
  EXPECT_EQ(Wait(&run), 1) << "failed, nothing changed";
  EXPECT_NE(run.err_text.find("kelvane was killed by signal 9"), std::string::npos) << run.err_text;
  // The directory was answered, yet nothing was installed into it.
  EXPECT_FALSE(Exists(product + "/.manifest.hive"));
}

}  // namespace
