// Whole runs of the kelvane binary under a scripted front end.
//
// A Dialogue starts the program with a spec file, answers its questions from
// a table, answers SYNC (after a hook has had its turn), records everything
// both ways and gives the exit code. It never hangs: the end of the child's
// output, the child's exit and an overall time-out each end the run; a run
// that the time-out ends fails the test.
//
//   Dialogue d;
//   d.spec_path = DialogueWriteFile(d, "patch.hive", "Patch\n...");
//   DialogueAnswer(d, "LISTCOMPONENTS", "ON");
//   EXPECT_EQ(DialogueRun(d), 0);
//   EXPECT_TRUE(DialogueStartsWith(DialogueTranscript(d),
//                                  {"> <GETVAR LISTCOMPONENTS>", "< ON", ...}));
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

struct DialogueEntry {
  bool from_kelvane;  // a line kelvane wrote, or an answer line sent to it
  std::string text;   // without its line end
};

struct Dialogue {
  Dialogue();
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;

  TempDir scratch;  // removed with everything in it at the end

  // --- set up before DialogueRun ---
  std::string binary;             // KELVANE_BINARY
  std::string spec_path;          // the one argument, unless args is set
  std::vector<std::string> args;  // the arguments after the program name
  std::string work_dir;           // empty: the scratch directory
  // Added to the inherited environment, replacing variables of the same
  // name. KELVANE_REGISTRY, KELVANE_SYSTEM_DIR and KELVANE_SYSTEMCTL default
  // to places inside the scratch directory (a registry file that does not
  // exist, an empty system directory, a service manager that cannot be
  // started), so that a run never touches the host's.
  std::vector<std::pair<std::string, std::string>> env;
  // A question for a variable takes the first queued answer; when none is
  // left, the variable's value (set by the test, or by a SETVAR of kelvane);
  // else an empty line.
  std::map<std::string, std::deque<std::string>> queued;
  std::map<std::string, std::string> vars;
  std::string sync_answer;         // the line that acknowledges a SYNC
  // Close kelvane's input after this many answers; -1: never. An on_sync hook
  // may set it to the answers sent so far, to leave that SYNC unanswered.
  int close_input_after = -1;
  int timeout_ms = 60000;          // then the run (its whole process group) is killed, and the test fails
  bool expect_time_out = false;    // a test of the time-out itself: its striking is no failure
  // Called with each whole tag (a MESSAGE put back together) or other line
  // as it arrives, before it is answered.
  std::function<void(Dialogue&, const std::string& tag)> on_tag;
  // Called when a SYNC arrives, before it is answered; tags[synced..] are
  // the tags since the previous SYNC.
  std::function<void(Dialogue&)> on_sync;

  // --- the record ---
  std::string dir;                         // the scratch directory
  std::vector<std::string> lines;          // every line on standard output
  std::vector<std::string> tags;           // the same, MESSAGE tags reassembled
  std::vector<std::string> answers;        // every answer line sent
  std::vector<DialogueEntry> transcript;   // both directions, in order
  std::string log;                         // standard error
  std::vector<std::string> extract_failures;  // from DialogueExtractFromPackage
  size_t synced = 0;                       // tags before this index were seen by an earlier SYNC
  int exit_code = -1;                      // 128 + signal when killed by one
  int signal = 0;
  bool timed_out = false;
  bool started = false;
};

// Writes a file below the scratch directory (folders made) and gives its path.
std::string DialogueWriteFile(Dialogue& d, const std::string& relative, const std::string& text);
// Queues one answer for the variable.
void DialogueAnswer(Dialogue& d, const std::string& name, const std::string& value);
// Sets the variable's standing value.
void DialogueSet(Dialogue& d, const std::string& name, const std::string& value);

// Runs kelvane to its end and gives the exit code (-1 if it could not start).
int DialogueRun(Dialogue& d);

// The transcript as "> " + line written by kelvane and "< " + answer sent.
std::vector<std::string> DialogueTranscript(const Dialogue& d);
// The dialogue up to and including the first line that starts with
// line_prefix (all of it when there is none).
std::vector<std::string> DialogueUpTo(const std::vector<std::string>& lines, const std::string& line_prefix);

// Line-by-line comparisons that show the first difference.
::testing::AssertionResult DialogueEqual(const std::vector<std::string>& actual,
                                         const std::vector<std::string>& expected);
::testing::AssertionResult DialogueStartsWith(const std::vector<std::string>& actual,
                                              const std::vector<std::string>& expected);

// The value of a tag's attribute written name='value' or name="value" (the
// value runs to the next quote of its kind that is followed by a blank or by
// the closing bracket), or name=value; empty when missing.
std::string DialogueTagAttribute(const std::string& tag, const std::string& name);
// A Windows path of kelvane's as a host path (backslashes become slashes).
std::string DialogueHostPath(const std::string& windows_path);

// For on_sync: carries out the EXTRACTFILE requests since the last SYNC by
// copying package_dir/SOURCE to the destination, making its folders. A file
// that cannot be copied is added to extract_failures. Gives the number copied.
int DialogueExtractFromPackage(Dialogue& d, const std::string& package_dir);
