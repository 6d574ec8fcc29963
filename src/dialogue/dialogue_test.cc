/*
 * Drives the front end functions through in-memory conversations and compares the tags written,
 * the answers returned and the return values with exact expectations. Most tests use a fixture
 * that holds two temporary files: one is filled with the front end's answers before the dialogue
 * starts, the other collects what is written. The order is to set up the answers, call the
 * functions, then compare the collected text, since the streams and the write error live in
 * globals that a new setup resets. Two tests go further: one watches a pipe to see when bytes
 * arrive, the other makes a chosen write or flush fail.
 */
#include "dialogue/dialogue.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/platform_fault.h"
#include "support/streams.h"
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// The front end's side of the dialogue: what it answers (the input kelvane
// reads) and what kelvane wrote to it.
class FrontEndTest : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  // Detaches the dialogue before closing, so that its globals are not left pointing at closed
  // files. Nulling the members makes a second call harmless, which matters because both Answer and
  // TearDown come through here.
  void Close() {
    FrontEndSetStreams(nullptr, nullptr);
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    in_ = out_ = nullptr;
  }

  // Starts a fresh dialogue whose front end will answer with input.
  void Answer(const std::string& input) {
    // Ends the previous dialogue first, so a test can loop over cases without leaking files. It
    // also clears the write error through FrontEndSetStreams.
    Close();
    in_ = tmpfile();
    out_ = tmpfile();
    ASSERT_TRUE(in_ && out_);
    fwrite(input.data(), 1, input.size(), in_);
    // Switching a stream from writing to reading needs a reposition in between, and the answers
    // must be read from their first byte.
    rewind(in_);
    FrontEndSetStreams(in_, out_);
  }

  // Tests compare the complete text since the last Answer, so an extra or missing tag fails them
  // just as a wrong one does.
  std::string Written() { return ReadAll(out_); }

  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// The first character decides, except after O, where the second must be N or n for yes: "Onward"
// is yes, while "OFF", "Oui" and a lone "O" are no. Leading blanks are not skipped, so " yes" is
// invalid. The long "Nooo..." overruns the 16-byte answer buffer and is cut, which leaves its
// first character intact.
TEST_F(FrontEndTest, YesNoAnswersReadByTheirFirstCharacters) {
  enum Reading { kYes, kNo, kInvalid };
  struct Case {
    const char* answer;
    Reading reading;
  } cases[] = {
      {"y", kYes},       {"Yes", kYes},     {"YES", kYes},     {"1", kYes},     {"1abc", kYes},
      {"Yesterday", kYes},                  {"n", kNo},        {"No", kNo},     {"0", kNo},
      {"ON", kYes},      {"on", kYes},      {"oN", kYes},      {"Onward", kYes}, {"OFF", kNo},
      {"O", kNo},        {"o", kNo},        {"Oui", kNo},      {"true", kInvalid},
      {" yes", kInvalid}, {"", kInvalid},   {"-1", kInvalid},  {"\tY", kInvalid},
      {"YES\r", kYes},   {"Nooooooooooooooooooooooooo", kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answer '") + c.answer + "'");
    Answer(std::string(c.answer) + "\n");
    // 7 is neither of the values FrontEndGetBool stores, so it shows whether an invalid answer
    // left the variable alone.
    int value = 7;
    bool valid = FrontEndGetBool("SILENT", &value);
    EXPECT_EQ(Written(), "<GETVAR SILENT>\n");
    switch (c.reading) {
      case kYes:
        EXPECT_TRUE(valid);
        EXPECT_EQ(value, 1);
        break;
      case kNo:
        EXPECT_TRUE(valid);
        EXPECT_EQ(value, 0);
        break;
      case kInvalid:
        EXPECT_FALSE(valid);
        EXPECT_EQ(value, 7);
        break;
    }
  }
}

TEST_F(FrontEndTest, GetVarWritesTheTagAndStripsTheLineEnd) {
  struct Case {
    const char* input;
    const char* answer;
  } cases[] = {
      {"C:\\Program Files\\Example\n", "C:\\Program Files\\Example"},
      {"abc\r\n", "abc"},
      {"abc", "abc"},            // the last line of the input, without a line end
      {"abc\r", "abc\r"},        // a carriage return goes only together with a line feed
      {"a\rb\n", "a\rb"},
      {"abc\r\r\n", "abc\r"},
      {" padded  \n", " padded  "},
      {"it's <odd> \"text\"\n", "it's <odd> \"text\""},
      {"\n", ""},
      {"\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("input '") + c.input + "'");
    Answer(c.input);
    char buffer[256];
    // Leaves no terminator in the buffer, so the string comparison below depends on FrontEndGetVar
    // writing one, also for empty input.
    memset(buffer, 'x', sizeof buffer);
    bool answered = FrontEndGetVar("INSTALLDIR", buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), c.answer);
    // An empty line and the end of input both read as unanswered here; the return value does not
    // tell them apart.
    EXPECT_EQ(answered, c.answer[0] != '\0');
    EXPECT_EQ(Written(), "<GETVAR INSTALLDIR>\n");
  }
}

// A buffer of size bytes keeps at most size - 2 characters, because fgets is given size - 1 and
// uses one for the terminator. With size 16 and 14 characters, the line feed is not read by fgets;
// ReadAnswer sees 14 + 2 >= 16 and drains up to it. Without that, the next question would read an
// empty line.
TEST_F(FrontEndTest, AnswersAreCutAtTheirBufferAndTheRestOfTheLineIsDropped) {
  struct Case {
    int size;
    std::string line;  // the first answer line, line end included
    std::string answer;
  } cases[] = {
      {16, std::string(13, 'a') + "\n", std::string(13, 'a')},
      {16, std::string(14, 'a') + "\n", std::string(14, 'a')},
      {16, std::string(15, 'a') + "\n", std::string(14, 'a')},
      {16, std::string(40, 'a') + "\n", std::string(14, 'a')},
      {16, std::string(14, 'a') + "\r\n", std::string(14, 'a')},
      // The reader sees 13 characters and the carriage return, not the line
      // feed behind them, so the carriage return stays in the answer.
      {16, std::string(13, 'a') + "\r\n", std::string(13, 'a') + "\r"},
      {256, std::string(254, 'p') + "\n", std::string(254, 'p')},
      {256, std::string(300, 'p') + "\r\n", std::string(254, 'p')},
      {512, std::string(600, 'n') + "\n", std::string(510, 'n')},
      {128, std::string(127, 's') + "\n", std::string(126, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", line of " + std::to_string(c.line.size()));
    Answer(c.line + "next\n");
    // Larger than the biggest size in the table (512); the limit under test is c.size, not the
    // array.
    char buffer[600];
    EXPECT_TRUE(FrontEndGetVar("PATCHNAME", buffer, c.size));
    EXPECT_EQ(std::string(buffer), c.answer);
    // The following question gets the following line, not the cut-off tail.
    EXPECT_TRUE(FrontEndGetVar("CWD", buffer, c.size));
    EXPECT_EQ(std::string(buffer), "next");
    EXPECT_FALSE(FrontEndGetVar("FORCE", buffer, c.size));
    EXPECT_EQ(Written(), "<GETVAR PATCHNAME>\n<GETVAR CWD>\n<GETVAR FORCE>\n");
  }
}

// Of the 20 characters 14 are kept, and draining the other 6 stops at the end of input instead of
// at a line feed. The second question then finds nothing and gets an empty buffer.
TEST_F(FrontEndTest, ACutLineAtTheEndOfInputLeavesNothingBehind) {
  Answer(std::string(20, 'z'));
  char buffer[16];
  EXPECT_TRUE(FrontEndGetVar("BACKUP", buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), std::string(14, 'z'));
  EXPECT_FALSE(FrontEndGetVar("BACKUP", buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), "");
}

TEST_F(FrontEndTest, TinyBuffersHoldNoAnswerButStillConsumeTheLine) {
  Answer("abc\ndef\n");
  char buffer[4] = "zz";
  // Size 2 leaves fgets room for the terminator alone, so the length is 0 and 0 + 2 >= 2 still
  // drains "abc". Question B therefore starts at "def", of which size 4 keeps two characters.
  EXPECT_FALSE(FrontEndGetVar("A", buffer, 2));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_TRUE(FrontEndGetVar("B", buffer, 4));
  EXPECT_EQ(std::string(buffer), "de");
  EXPECT_EQ(Written(), "<GETVAR A>\n<GETVAR B>\n");
}

TEST_F(FrontEndTest, EndOfInputLeavesEveryQuestionUnanswered) {
  Answer("yes\n");
  int value = 5;
  EXPECT_TRUE(FrontEndGetBool("LISTCOMPONENTS", &value));
  EXPECT_EQ(value, 1);
  // Set back to a value that is not an answer, so that the 1 from the first question cannot hide a
  // change.
  value = 5;
  EXPECT_FALSE(FrontEndGetBool("SILENT", &value));
  EXPECT_EQ(value, 5);
  char buffer[256] = "stale";
  EXPECT_FALSE(FrontEndGetVar("INSTALLDIR", buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), "");
  FrontEndSync();  // returns at once instead of waiting for the closed front end
  EXPECT_FALSE(FrontEndGetLogFile(buffer, sizeof buffer));
  FrontEndSync();
  EXPECT_EQ(Written(),
            "<GETVAR LISTCOMPONENTS>\n<GETVAR SILENT>\n<GETVAR INSTALLDIR>\n<SYNC>\n"
            "<GETLOGFILE var=logfile>\n<GETVAR logfile>\n<SYNC>\n");
}

// Two tags go out but one line is read: the request itself has no answer, only the GETVAR after
// it. If both read a line, the "Y" meant for FORCE would be gone.
TEST_F(FrontEndTest, GetLogFileAsksForLogfileAndReadsOneAnswer) {
  Answer("C:\\logs\\install.log\r\nY\n");
  char buffer[256];
  EXPECT_TRUE(FrontEndGetLogFile(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), "C:\\logs\\install.log");
  int value = 0;
  EXPECT_TRUE(FrontEndGetBool("FORCE", &value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(Written(), "<GETLOGFILE var=logfile>\n<GETVAR logfile>\n<GETVAR FORCE>\n");
}

TEST_F(FrontEndTest, SyncDiscardsOneWholeAnswerLine) {
  // The 40-character line exceeds the 16-byte acknowledgement buffer: 14 characters are read and
  // the remaining 26 drained with the line end. Otherwise the following SYNC would take the tail
  // as its own acknowledgement.
  Answer("done\n" + std::string(40, 'w') + "\n\nC:\\dir\n");
  FrontEndSync();
  FrontEndSync();  // a long acknowledgement is dropped whole
  FrontEndSync();  // an empty one too
  char buffer[256];
  EXPECT_TRUE(FrontEndGetVar("INSTALLDIR", buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), "C:\\dir");
  EXPECT_EQ(Written(), "<SYNC>\n<SYNC>\n<SYNC>\n<GETVAR INSTALLDIR>\n");
}

TEST_F(FrontEndTest, TagsWithoutAnswerHaveTheirExactFormats) {
  Answer("");
  FrontEndSetVar("PRODUCTNAME", "Example Server");
  FrontEndInputDir("INSTALLDIR", "Where is it?", "C:\\Example");
  FrontEndInputChoice("BACKUP", "Back up the replaced files?");
  FrontEndExtractFile("bin\\server.dll", "C:\\Example\\bin\\server.dll");
  FrontEndSetLogFile("C:\\Example\\install.log");
  FrontEndJournal("C:\\Example\\.manifest.hive");
  FrontEndSetLockFile("C:\\Example\\.instlock");
  FrontEndWriteRaw("<BEGIN title=\"%s\">\n", "Component List");
  // Values go out as they are: quotes and brackets are not escaped.
  FrontEndSetVar("LOCKNAMEFORMAT", "Global\\%s 'x' <y>");
  EXPECT_EQ(Written(),
            "<SETVAR var=\"PRODUCTNAME\" value='Example Server'>\n"
            "<INPUTDIR var=INSTALLDIR label='Where is it?' default='C:\\Example'>\n"
            "<INPUTCHOICE var=BACKUP label='Back up the replaced files?' choices='Yes:No'>\n"
            "<EXTRACTFILE src='bin\\server.dll' dest='C:\\Example\\bin\\server.dll'>\n"
            "<SETLOGFILE location='C:\\Example\\install.log'>\n"
            "<JOURNAL file='C:\\Example\\.manifest.hive'>\n"
            "<SETLOCKFILE file='C:\\Example\\.instlock'>\n"
            "<BEGIN title=\"Component List\">\n"
            "<SETVAR var=\"LOCKNAMEFORMAT\" value='Global\\%s 'x' <y>'>\n");
}

// Every tag must reach the front end at once, also when the stream that
// carries it is fully buffered.
TEST(FrontEndFlushTest, EveryTagIsFlushedAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end stays open, so a blocking read on an empty pipe would wait forever instead of
  // reporting that nothing is left.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  FILE* out = fdopen(fds[1], "w");
  ASSERT_TRUE(out);
  // Static, because the stream keeps using this memory until it is closed, and a failed ASSERT
  // below returns without closing it.
  static char buffer[1 << 16];
  // Must come before the first output on the stream. The short tags are far from filling 65536
  // bytes, so they show up in the pipe only if each call flushes.
  setvbuf(out, buffer, _IOFBF, sizeof buffer);
  FILE* in = tmpfile();  // empty: every question meets the end of input
  ASSERT_TRUE(in);
  FrontEndSetStreams(in, out);

  // Takes everything that has arrived so far and empties the pipe, so each step is compared with
  // its own output alone.
  auto pending = [&]() {
    std::string text;
    char chunk[2048];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
  };
  char answer[256];
  int flag = 0;
  struct Step {
    std::function<void()> call;
    std::string tag;
  } steps[] = {
      {[&] { FrontEndGetVar("CWD", answer, sizeof answer); }, "<GETVAR CWD>\n"},
      {[&] { FrontEndGetBool("FORCE", &flag); }, "<GETVAR FORCE>\n"},
      {[&] { FrontEndGetLogFile(answer, sizeof answer); }, "<GETLOGFILE var=logfile>\n<GETVAR logfile>\n"},
      {[&] { FrontEndSync(); }, "<SYNC>\n"},
      {[&] { FrontEndSetVar("A", "b"); }, "<SETVAR var=\"A\" value='b'>\n"},
      {[&] { FrontEndInputDir("A", "l", "d"); }, "<INPUTDIR var=A label='l' default='d'>\n"},
      {[&] { FrontEndInputChoice("A", "l"); }, "<INPUTCHOICE var=A label='l' choices='Yes:No'>\n"},
      {[&] { FrontEndExtractFile("s", "d"); }, "<EXTRACTFILE src='s' dest='d'>\n"},
      {[&] { FrontEndSetLogFile("l"); }, "<SETLOGFILE location='l'>\n"},
      {[&] { FrontEndJournal("j"); }, "<JOURNAL file='j'>\n"},
      {[&] { FrontEndSetLockFile("k"); }, "<SETLOCKFILE file='k'>\n"},
      {[&] { FrontEndWriteRaw("<BEGIN title=\"Component List\">\n"); }, "<BEGIN title=\"Component List\">\n"},
      {[&] { FrontEndMessage("m%d", 1); }, "<MESSAGE 'm1'>\n"},
      {[&] { FrontEndVerboseMessage("v%d", 2); }, "<VERBOSEMESSAGE 'v2'>\n"},
  };
  for (Step& step : steps) {
    step.call();
    EXPECT_EQ(pending(), step.tag);
  }
  // Detached before the streams are closed, as in the fixture. Closing out also closes fds[1],
  // which leaves fds[0] to close by hand.
  FrontEndSetStreams(nullptr, nullptr);
  fclose(out);
  fclose(in);
  close(fds[0]);
}

TEST_F(FrontEndTest, MessagesUpToTheirLimitGoOutWhole) {
  Answer("");
  // The room for text is 1024 - 1 - 10 - 3 - 1 = 1009: the 10-byte opening, the 3-byte closing and
  // the terminator share 1023 bytes. The whole tag is 10 + 1009 + 3 = 1022 bytes. The verbose
  // opening has 17 bytes, which leaves 1002.
  std::string text(1009, 'm');
  FrontEndMessage("%s", text.c_str());
  std::string written = Written();
  EXPECT_EQ(written, "<MESSAGE '" + text + "'>\n");
  EXPECT_EQ(written.size(), 1022u);

  Answer("");
  std::string verbose(1002, 'v');
  FrontEndVerboseMessage("%s", verbose.c_str());
  written = Written();
  EXPECT_EQ(written, "<VERBOSEMESSAGE '" + verbose + "'>\n");
  EXPECT_EQ(written.size(), 1022u);
}

// The lengths sit around the edges of the buffer: uncut, 1010 would make a tag of 1023 bytes and
// 1011 one of 1024, and at 1013 the opening and text alone reach 1023. The verbose cases 1003 and
// 1006 do the same with the longer opening.
TEST_F(FrontEndTest, LongerMessagesAreCutAndStillClosed) {
  struct Case {
    bool verbose;
    size_t length;
    std::string prefix;
    size_t kept;
  } cases[] = {
      {false, 1010, "<MESSAGE '", 1009},
      {false, 1011, "<MESSAGE '", 1009},
      {false, 1013, "<MESSAGE '", 1009},
      {false, 5000, "<MESSAGE '", 1009},
      {true, 1003, "<VERBOSEMESSAGE '", 1002},
      {true, 1006, "<VERBOSEMESSAGE '", 1002},
      {true, 4096, "<VERBOSEMESSAGE '", 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.verbose ? "verbose, " : "message, ") + std::to_string(c.length));
    Answer("");
    std::string text;
    // A cycling alphabet instead of one repeated letter, so that text kept from the wrong place
    // would not match.
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    if (c.verbose) FrontEndVerboseMessage("%s", text.c_str());
    else FrontEndMessage("%s", text.c_str());
    std::string written = Written();
    EXPECT_EQ(written, c.prefix + text.substr(0, c.kept) + "'>\n");
    EXPECT_LE(written.size(), 1023u);
  }
}

TEST_F(FrontEndTest, MessageTextKeepsItsLineEndsAndOpenLines) {
  Answer("");
  FrontEndMessage("Component: %s\nRevision: %d\nRequires:", "server", 3);
  FrontEndMessage(" %s=%s", "core", "2");
  FrontEndMessage("\nFiles:\n");
  FrontEndMessage("100%% done");
  FrontEndVerboseMessage("%s: %d\n", "line", -1);
  // A long text spanning several lines is cut, yet its tag stays closed.
  std::string lines;
  while (lines.size() < 1500) lines += "0123456789\n";
  // 1009 is 91 lines of 11 bytes plus 8, so the cut falls inside a line, after "01234567".
  FrontEndMessage("%s", lines.c_str());
  EXPECT_EQ(Written(),
            "<MESSAGE 'Component: server\nRevision: 3\nRequires:'>\n"
            "<MESSAGE ' core=2'>\n"
            "<MESSAGE '\nFiles:\n'>\n"
            "<MESSAGE '100% done'>\n"
            "<VERBOSEMESSAGE 'line: -1\n'>\n"
            "<MESSAGE '" + lines.substr(0, 1009) + "'>\n");
}

// A line that does not go out is a request the front end never saw: from
// then on kelvane asks nothing (no answer would come, and waiting for one
// would hang both sides) and no SYNC confirms anything. Each case loses one
// line at its write, or at its flush.
TEST_F(FrontEndTest, ALostLineEndsTheQuestionsAndFailsEverySync) {
  struct Case {
    const char* what;
    FaultClass which;
    int at;  // the call of that class that fails
    std::function<void()> before;  // what goes out before the lost line
    const char* written;           // all that reached the front end
  } cases[] = {
      {"the first question", kFaultWrite, 1, [] {}, ""},
      {"an extraction's request", kFaultWrite, 2,
       [] {
         FrontEndSetVar("PRODUCTNAME", "Example");
         FrontEndExtractFile("bin\\a.dll", "C:\\x\\bin\\a.dll");
       },
       "<SETVAR var=\"PRODUCTNAME\" value='Example'>\n"},
      {"a message, at its flush", kFaultFlush, 1, [] { FrontEndMessage("Installing...\n"); },
       "<MESSAGE 'Installing...\n'>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comes before the fault is installed, and clears the error left by the previous case.
    Answer("an answer\nOK\n");
    FaultPlatform fault(&RealPlatform());
    SetPlatform(&fault);
    fault.FailAt(c.which, c.at, ENOSPC);
    c.before();
    char answer[64] = "stale";
    bool answered = FrontEndGetVar("INSTALLDIR", answer, sizeof answer);
    bool synced = FrontEndSync();
    // The fault platform is local to this iteration and must not stay installed once it is
    // destroyed.
    SetPlatform(nullptr);
    // The question and the SYNC after the loss write nothing, so no further call can fail. In the
    // flush case the message text still arrives, yet the line counts as lost.
    EXPECT_EQ(fault.fired, 1);
    EXPECT_EQ(FrontEndWriteError(), ENOSPC);
    EXPECT_FALSE(answered);
    EXPECT_STREQ(answer, "");
    EXPECT_FALSE(synced);
    EXPECT_EQ(Written(), c.written);
    // Nothing was read: the answers are all still there.
    char rest[64] = "";
    // Reads the input directly, past the dialogue, to see that its position has not moved.
    EXPECT_NE(fgets(rest, sizeof rest, in_), nullptr);
    EXPECT_STREQ(rest, "an answer\n");
  }
  // New streams, a new dialogue.
  Answer("OK\n");
  // The error lasts for the life of the streams; setting new ones clears it, and SYNC can succeed
  // again.
  EXPECT_EQ(FrontEndWriteError(), 0);
  EXPECT_TRUE(FrontEndSync());
}

}  // namespace
