// The whole-run harness itself, driven by small shell scripts that play the
// part of kelvane.
#include "e2e/dialogue.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include "support/files.h"

namespace {

// The scripts run as `/bin/sh script.sh <scratch dir>`, so a script finds the scratch directory in
// `$1`. Setting args also means that spec_path plays no part in these runs.
void UseScript(Dialogue& d, const std::string& script) {
  d.binary = "/bin/sh";
  d.args = {DialogueWriteFile(d, "script.sh", script), d.dir};
}

TEST(DialogueTest, AnswersComeFromTheQueueThenTheVariableThenAnEmptyLine) {
  Dialogue d;
  // Each read fills its own shell variable, and the last echo sends them back in brackets on
  // standard error. That way an empty answer still shows, as `[]`.
  UseScript(d, R"(
echo '<GETVAR A>'; read -r a
echo '<GETVAR A>'; read -r b
echo '<GETVAR A>'; read -r c
echo "<SETVAR var=\"B\" value='set by kelvane'>"
echo '<GETVAR B>'; read -r d
echo '<GETVAR C>'; read -r e
echo "[$a][$b][$c][$d][$e]" >&2
exit 3
)");
  DialogueAnswer(d, "A", "first");
  DialogueAnswer(d, "A", "second");
  // A has two queued answers and is asked three times, so this standing value is reached only by
  // the third question.
  DialogueSet(d, "A", "standing");
  EXPECT_EQ(DialogueRun(d), 3);
  EXPECT_FALSE(d.timed_out);
  EXPECT_EQ(d.log, "[first][second][standing][set by kelvane][]\n");
  EXPECT_TRUE(DialogueEqual(DialogueTranscript(d), {
                                                       "> <GETVAR A>",
                                                       "< first",
                                                       "> <GETVAR A>",
                                                       "< second",
                                                       "> <GETVAR A>",
                                                       "< standing",
                                                       "> <SETVAR var=\"B\" value='set by kelvane'>",
                                                       "> <GETVAR B>",
                                                       "< set by kelvane",
                                                       "> <GETVAR C>",
                                                       "< ",
                                                   }));
  // The question for C was answered with an empty line, and that line counts as an answer sent.
  EXPECT_EQ(d.answers, (std::vector<std::string>{"first", "second", "standing", "set by kelvane", ""}));
}

TEST(DialogueTest, MessageTagsAreReassembledAndNothingInsideThemIsAnswered) {
  Dialogue d;
  // The shell's printf turns each `\n` into a line break, so the first MESSAGE spans three lines
  // and its middle line looks like a question.
  UseScript(d, R"(
printf "<MESSAGE 'Component: a\n<GETVAR X>\nRequires:'>\n"
printf "<MESSAGE ''>\n"
printf "<VERBOSEMESSAGE 'one'>\n"
printf "<MESSAGE '\n'>\n"
echo '<GETVAR Y>'; read -r y
echo "y=$y" >&2
printf 'trailing text without a line end'
)");
  // The script never reads an answer for X. If the harness answered the line inside the MESSAGE,
  // the later `read -r y` would take this text and the log would not say `y=yes`.
  DialogueAnswer(d, "X", "must stay queued");
  DialogueAnswer(d, "Y", "yes");
  EXPECT_EQ(DialogueRun(d), 0);
  EXPECT_EQ(d.log, "y=yes\n");
  // The nine raw lines become six tags: the first three lines join into one, the two lines of the
  // last MESSAGE into another, and the unfinished last line is kept as it is.
  EXPECT_TRUE(DialogueEqual(d.lines, {"<MESSAGE 'Component: a", "<GETVAR X>", "Requires:'>", "<MESSAGE ''>",
                                      "<VERBOSEMESSAGE 'one'>", "<MESSAGE '", "'>", "<GETVAR Y>",
                                      "trailing text without a line end"}));
  EXPECT_TRUE(DialogueEqual(d.tags, {"<MESSAGE 'Component: a\n<GETVAR X>\nRequires:'>", "<MESSAGE ''>",
                                     "<VERBOSEMESSAGE 'one'>", "<MESSAGE '\n'>", "<GETVAR Y>",
                                     "trailing text without a line end"}));
  EXPECT_EQ(d.answers, std::vector<std::string>{"yes"});
  EXPECT_EQ(d.queued["X"].size(), 1u);
}

TEST(DialogueTest, AnUnclosedMessageAtTheEndIsKept) {
  Dialogue d;
  // The MESSAGE opens but its closing quote and bracket never come. The end of the output must
  // flush what was gathered, and the question swallowed by it stays unanswered.
  UseScript(d, "printf \"<MESSAGE 'cut\\n<GETVAR Z>\\n\"\n");
  EXPECT_EQ(DialogueRun(d), 0);
  EXPECT_TRUE(DialogueEqual(d.tags, {"<MESSAGE 'cut\n<GETVAR Z>"}));
  EXPECT_TRUE(d.answers.empty());
}

TEST(DialogueTest, SyncHookCarriesOutExtractionsBeforeTheAnswer) {
  Dialogue d;
  DialogueWriteFile(d, "package/bin/a.txt", "payload");
  // printf with `%s` is used because it leaves the backslashes of its argument alone, which echo
  // does not do in every shell. The cat between the two SYNCs can only print the payload if the
  // copy was finished before the first acknowledgement.
  UseScript(d, R"(
dir="$1"
printf '%s\n' "<EXTRACTFILE src='bin\\a.txt' dest='$dir\\inst\\bin\\a.txt'>"
printf '%s\n' "<EXTRACTFILE src='bin\\missing.txt' dest='$dir\\inst\\bin\\missing.txt'>"
echo '<SYNC>'; read -r ack
cat "$dir/inst/bin/a.txt" >&2
echo '<SYNC>'; read -r ack2
echo "[$ack][$ack2]" >&2
)");
  d.sync_answer = "ok";
  std::vector<int> copied;
  std::vector<size_t> seen;
  d.on_sync = [&](Dialogue& run) {
    // The current SYNC is already in tags when the hook runs: two EXTRACTFILE tags and the SYNC
    // make 3, and the second time the SYNC alone makes 1.
    seen.push_back(run.tags.size() - run.synced);
    copied.push_back(DialogueExtractFromPackage(run, run.dir + "/package"));
  };
  EXPECT_EQ(DialogueRun(d), 0);
  EXPECT_EQ(d.log, "payload[ok][ok]\n");
  EXPECT_EQ(copied, (std::vector<int>{1, 0}));
  EXPECT_EQ(seen, (std::vector<size_t>{3, 1}));  // each SYNC sees only what came after the last
  ASSERT_EQ(d.extract_failures.size(), 1u);
  // Only the start is compared, the source name as the tag wrote it, because the reason after the
  // colon depends on the system.
  EXPECT_EQ(d.extract_failures[0].rfind("bin\\missing.txt: ", 0), 0u) << d.extract_failures[0];
  EXPECT_EQ(ReadBytes(d.dir + "/inst/bin/a.txt"), "payload");
}

TEST(DialogueTest, TagHookSeesEachTagBeforeItIsAnswered) {
  Dialogue d;
  UseScript(d, R"(
printf '%s\n' "<INPUTDIR var=INSTALLDIR label='Where?' default='C:\\x'>"
echo '<GETVAR INSTALLDIR>'; read -r dir
printf '%s\n' "$dir" >&2
)");
  std::vector<std::string> tags;
  d.on_tag = [&](Dialogue& run, const std::string& tag) {
    tags.push_back(tag);
    if (tag.rfind("<INPUTDIR ", 0) == 0) {
      // The answer is queued while the INPUTDIR is being handled, so it is waiting when the GETVAR
      // arrives on the next line.
      DialogueAnswer(run, DialogueTagAttribute(tag, "var"), DialogueTagAttribute(tag, "default") + "\\chosen");
    }
  };
  EXPECT_EQ(DialogueRun(d), 0);
  EXPECT_EQ(d.log, "C:\\x\\chosen\n");
  EXPECT_EQ(tags, (std::vector<std::string>{"<INPUTDIR var=INSTALLDIR label='Where?' default='C:\\x'>",
                                            "<GETVAR INSTALLDIR>"}));
}

TEST(DialogueTest, ClosedInputEndsEveryLaterQuestion) {
  for (int close_after : {0, 1}) {
    SCOPED_TRACE("closed after " + std::to_string(close_after));
    Dialogue d;
    // read fails at the end of input and leaves its variable empty. With 0 both questions fail;
    // with 1 the first gets its answer and only B fails.
    UseScript(d, R"(
echo '<GETVAR A>'; read -r a || echo "A at the end" >&2
echo '<GETVAR B>'; read -r b || echo "B at the end" >&2
echo "[$a][$b]" >&2
)");
    DialogueAnswer(d, "A", "1");
    DialogueAnswer(d, "B", "2");
    d.close_input_after = close_after;
    EXPECT_EQ(DialogueRun(d), 0);
    if (close_after == 0) {
      EXPECT_EQ(d.log, "A at the end\nB at the end\n[][]\n");
      EXPECT_TRUE(d.answers.empty());
    } else {
      EXPECT_EQ(d.log, "B at the end\n[1][]\n");
      EXPECT_EQ(d.answers, std::vector<std::string>{"1"});
    }
  }
}

TEST(DialogueTest, RunsThatStopTalkingOrDieDoNotHang) {
  // The exec makes sleep the child itself, which ends only by the time-out's SIGKILL, hence 128 +
  // 9. In the second case the background sleep keeps the output open for 30 s, longer than the 20
  // s limit, so the run has to end on the shell's exit. The third makes the harness write to an
  // input nobody reads. The last gives the same 137 with timed_out still false.
  struct Case {
    const char* what;
    const char* script;
    int timeout_ms;
    int exit_code;
    bool timed_out;
  } cases[] = {
      {"stops reading and waits", "echo '<GETVAR A>'\nexec sleep 30\n", 300, 128 + 9, true},
      {"ends while its child holds the streams", "sleep 30 &\necho '<GETVAR A>'\nexit 5\n", 20000, 5, false},
      {"closes its input, then asks", "exec 0<&-\necho '<GETVAR A>'\necho '<SYNC>'\necho done >&2\n", 20000, 0,
       false},
      {"is killed by a signal", "echo '<GETVAR A>'\nread -r a\nkill -9 $$\n", 20000, 128 + 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dialogue d;
    UseScript(d, c.script);
    DialogueAnswer(d, "A", "answer");
    d.timeout_ms = c.timeout_ms;
    d.expect_time_out = c.timed_out;
    EXPECT_EQ(DialogueRun(d), c.exit_code);
    // Only the silent run may need the time-out; the others end on their own.
    EXPECT_EQ(d.timed_out, c.timed_out);
    // at() throws when no line was recorded, so an empty record fails the test instead of reading
    // past the end.
    EXPECT_EQ(d.lines.at(0), "<GETVAR A>");
  }
}

TEST(DialogueTest, ARunThatTheTimeOutEndsFailsTheTest) {
  // The macro catches the failure that DialogueRun reports and passes only if there is exactly
  // one, non-fatal, containing this text. expect_time_out is left false, for otherwise no failure
  // would be reported.
  EXPECT_NONFATAL_FAILURE(
      {
        Dialogue d;
        UseScript(d, "exec sleep 30\n");
        d.timeout_ms = 300;
        DialogueRun(d);
      },
      "did not finish within 300 ms; it was killed with its process group");
}

TEST(DialogueTest, EnvironmentDefaultsStayInsideTheScratchDirectory) {
  Dialogue d;
  UseScript(d, R"(
echo "$KELVANE_REGISTRY|$KELVANE_SYSTEM_DIR|$KELVANE_SYSTEMCTL|$EXTRA" >&2
[ -d "$KELVANE_SYSTEM_DIR" ] && echo "system dir exists" >&2
pwd -P >&2
)");
  // The registry default is replaced and EXTRA is new; the other two variables keep their
  // defaults, which the script prints.
  d.env = {{"KELVANE_REGISTRY", "/nowhere/registry.hive"}, {"EXTRA", "given"}};
  EXPECT_EQ(DialogueRun(d), 0);
  // `pwd -P` prints the path with symbolic links resolved, while the variables hold d.dir as
  // written. The two differ where the temporary directory is reached through a link.
  std::string dir = std::filesystem::canonical(d.dir).string();
  EXPECT_EQ(d.log, "/nowhere/registry.hive|" + d.dir + "/system|" + d.dir + "/no-systemctl|given\n" +
                       "system dir exists\n" + dir + "\n");
}

// A missing binary is seen as exit code 127, the number shells use for a command not found, and
// not as -1.
TEST(DialogueTest, AProgramThatCannotStartGivesExitCode127) {
  Dialogue d;
  d.binary = d.dir + "/no-such-program";
  d.args = {"spec.hive"};
  EXPECT_EQ(DialogueRun(d), 127);
  EXPECT_TRUE(d.lines.empty());
}

TEST(DialogueTest, ComparisonsFindTheFirstDifference) {
  EXPECT_TRUE(DialogueEqual({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(DialogueEqual({"a", "b"}, {"a", "c"}));
  EXPECT_FALSE(DialogueEqual({"a", "b"}, {"a"}));
  EXPECT_FALSE(DialogueEqual({"a"}, {"a", "b"}));
  EXPECT_TRUE(DialogueStartsWith({"a", "b"}, {"a"}));
  EXPECT_TRUE(DialogueStartsWith({"a"}, {}));
  EXPECT_FALSE(DialogueStartsWith({"a"}, {"a", "b"}));
  EXPECT_FALSE(DialogueStartsWith({"x", "b"}, {"a"}));
  std::string report = DialogueEqual({"a", "b\nc"}, {"a", "b"}).message();
  EXPECT_NE(report.find("differs at line 2"), std::string::npos) << report;
  EXPECT_NE(report.find("=> b\\nc"), std::string::npos) << report;

  EXPECT_EQ(DialogueUpTo({"> x", "> <BEGIN title", "> y"}, "> <BEGIN"),
            (std::vector<std::string>{"> x", "> <BEGIN title"}));
  EXPECT_EQ(DialogueUpTo({"> x", "> y"}, "> <BEGIN"), (std::vector<std::string>{"> x", "> y"}));
}

TEST(DialogueTest, TagAttributesAreReadByTheirQuotes) {
  // In `value='it's here'` the inner quote is followed by an s and does not end the value; the one
  // before the bracket does. An empty attribute and a missing one both give an empty string, so a
  // caller cannot tell them apart.
  struct Case {
    const char* tag;
    const char* name;
    const char* value;
  } cases[] = {
      {"<EXTRACTFILE src='bin\\a.dll' dest='C:\\x\\bin\\a.dll'>", "src", "bin\\a.dll"},
      {"<EXTRACTFILE src='bin\\a.dll' dest='C:\\x\\bin\\a.dll'>", "dest", "C:\\x\\bin\\a.dll"},
      {"<SETVAR var=\"PRODUCTNAME\" value='it's here'>", "var", "PRODUCTNAME"},
      {"<SETVAR var=\"PRODUCTNAME\" value='it's here'>", "value", "it's here"},
      {"<INPUTDIR var=INSTALLDIR label='Where?' default=''>", "var", "INSTALLDIR"},
      {"<INPUTDIR var=INSTALLDIR label='Where?' default=''>", "default", ""},
      {"<BEGIN title=\"A 1 Installer\"  copyright=\"(c)\"  silent=N  imageid=>", "silent", "N"},
      {"<BEGIN title=\"A 1 Installer\"  copyright=\"(c)\"  silent=N  imageid=>", "imageid", ""},
      {"<GETLOGFILE var=logfile>", "var", "logfile"},
      {"<SYNC>", "var", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DialogueTagAttribute(c.tag, c.name), c.value) << c.tag << " " << c.name;
  }
  EXPECT_EQ(DialogueHostPath("C:\\x\\bin\\a.dll"), "C:/x/bin/a.dll");
}

TEST(DialogueTest, ADialogueRunsOnlyOnce) {
  Dialogue d;
  UseScript(d, "exit 0\n");
  EXPECT_EQ(DialogueRun(d), 0);
  // The second run is refused with a non-fatal failure, so a test needs a new Dialogue for each
  // run.
  EXPECT_NONFATAL_FAILURE(DialogueRun(d), "a Dialogue runs once");
}

}  // namespace
