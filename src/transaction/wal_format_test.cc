/*
 * Pins the journal's text format from both sides: the field encoding, the line checksum, whole
 * journals written and read back, and the rule for recordable paths. The tests work on strings in
 * memory, handing the parser a list of folder names in place of a real folder. Expected lines are
 * spelled out by hand, so a change made alike to writer and reader still fails here.
 */
#include "transaction/wal_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transaction/wal_files.h"

namespace {

TEST(TransactionFormat, EveryByteButNulRoundTripsThroughOneField) {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  // Besides the whole byte range, the values with a special spelling: empty, the catalog's mark,
  // the escape sign itself, and a space, which would otherwise split the field.
  for (const std::string& original : {bytes, std::string(), std::string("*"), std::string("%"), std::string("a b")}) {
    std::string text = TransactionEncode(original);
    // A raw space would add a field and a raw line end would add a line, so neither may show up in
    // encoded text.
    EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos) << text;
    EXPECT_NE(text, "*");  // the catalog's mark
    std::string decoded;
    ASSERT_TRUE(TransactionDecode(text, &decoded)) << text;
    EXPECT_EQ(decoded, original);
  }
}

TEST(TransactionFormat, DecodeRefusesWhatEncodeNeverWrites) {
  // Among them a NUL, escapes cut short or not hex, an escape for a letter that needs none (%41),
  // lower-case digits (%2a), and raw bytes that should have been escaped. "%" is the one text here
  // that decodes.
  for (const char* text : {"", "%00", "%4", "%", "%zz", "%41", "%2a", "a b", "a\tb", "*", "a*", "\x80"}) {
    std::string decoded;
    bool expected = std::string(text) == "%";  // the empty string
    EXPECT_EQ(TransactionDecode(text, &decoded), expected) << text;
  }
}

TEST(TransactionFormat, LinesEndInTheirCrc32) {
  EXPECT_EQ(TransactionCrc32("123456789", 9), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(TransactionLine("123456789"), "123456789 cbf43926\n");
  // The space stays even with no body, and the CRC of nothing is written with all its eight zeros.
  EXPECT_EQ(TransactionLine(""), " 00000000\n");
}

// The writer's lines are exactly the layout the reader takes back, for
// every kind of record: a change here that only one side made shows.
TEST(TransactionFormat, WhatTheWriterWritesTheReaderReadsBack) {
  Transaction written;
  // Only the catalog is used from this one, for the header. Entry lines are built from the
  // relative place, so the records below need no full path.
  WalSetPaths(&written, "\\srv\\app\\", "\\sys\\catalog.hive");
  std::vector<TransactionEntry> records(4);
  const char* places[] = {"bin\\tool", "new file%*", "lib", "old\\dir"};
  TransactionAction actions[] = {kTransactionKeep, kTransactionNew, kTransactionDirectory, kTransactionDirectoryGone};
  for (int i = 0; i < 4; ++i) {
    records[i].seq = i + 1;
    records[i].batch = 1;
    records[i].action = actions[i];
    records[i].relative = places[i];
  }
  TransactionNote service{kNoteService, "sample service", "running"};
  TransactionNote process{kNoteProcess, "4242", "boot:1:2"};
  std::string text = WalHeaderLine(written.catalog);
  for (const TransactionEntry& entry : records) text += WalEntryLine(entry);
  // The end lines take numbers 5 and 8 in the same run as the records, while their counts, 4 and
  // 2, leave the end lines out.
  text += WalEndLine(5, 1, 4) + WalNoteLine(6, 2, service) + WalNoteLine(7, 2, process) +
          WalEndLine(8, 2, 2);

  // TransactionLine adds just the checksum here; the bodies are literal. The second record shows
  // the escapes: space, '%' and '*' become %20, %25 and %2A, while the backslash in the other
  // places stays raw.
  EXPECT_EQ(text, TransactionLine("kelvane-journal 2 \\sys\\catalog.hive") + TransactionLine("1 1 keep bin\\tool") +
                      TransactionLine("2 1 new new%20file%25%2A") + TransactionLine("3 1 dir lib") +
                      TransactionLine("4 1 rmdir old\\dir") + TransactionLine("5 1 end 4") +
                      TransactionLine("6 2 service sample%20service running") +
                      TransactionLine("7 2 process 4242 boot:1:2") + TransactionLine("8 2 end 2"));

  Transaction read;
  WalSetPaths(&read, "\\srv\\app", "\\sys\\catalog.hive");
  std::string error;
  // "journal" is no kept file and is passed over; k1 belongs to record 1, the only keep. Without
  // k1 in the list the read would still succeed, but that entry would come back with done false.
  ASSERT_EQ(WalParse(&read, text, {"journal", "k1"}, &error), kWalFound) << error;
  EXPECT_EQ(read.version, 2);
  ASSERT_EQ(read.entries.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read.entries[i].seq, i + 1);
    EXPECT_EQ(read.entries[i].batch, 1);
    EXPECT_EQ(read.entries[i].action, actions[i]);
    EXPECT_EQ(read.entries[i].relative, places[i]);
    // The path is not in the journal: the reader joins it from its own install_dir and the
    // recorded place.
    EXPECT_EQ(read.entries[i].path, std::string("\\srv\\app\\") + places[i]);
  }
  EXPECT_TRUE(read.entries[0].done);  // its kept file k1 is there
  ASSERT_EQ(read.notes.size(), 2u);
  EXPECT_EQ(read.notes[0].name, "sample service");
  EXPECT_EQ(read.notes[1].kind, kNoteProcess);
  EXPECT_EQ(read.notes[1].value, "boot:1:2");
}

// Each refused place breaks one rule of ComponentValid or holds a slash. The doubled and the
// leading backslash, like the empty place, fail through an empty component, and a\.. fails by its
// trailing dot.
TEST(TransactionFormat, APlaceMayNameOnlyAFileOfTheInstallation) {
  struct Case {
    const char* place;
    bool valid;
  } cases[] = {
      {"bin\\tool", true},          {"sub\\.kelvane-txn", true},  // only the top folder is the journal's
      {".kelvane-txn\\k1", false},  {".KELVANE-TXN", false},        {"KELVAN~1\\k1", false},
      {"a\\..", false},             {"a\\b.", false},             {"a\\b ", false},
      {"c:x", false},                 {"a\\b:stream", false},       {"a/b", false},
      {"a\\\\b", false},            {"", false},                   {"\\abs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WalPlaceValid(c.place), c.valid) << c.place;
}

}  // namespace
