/*
 * Spells the journal's records as checksummed text lines and reads a whole journal back. On the
 * way out, RecordLine joins number, batch and fields, and TransactionLine seals them with a CRC.
 * On the way in, ParseJournal splits the text, checks the header and holds records as pending in a
 * shared Parse until an end line with the right count passes them to the transaction. The folder's
 * kept files are then matched against those records. A line that fails its check starts a torn
 * tail that is left out, while a fault within the checked lines fails the whole read.
 */
#include "transaction/wal_format.h"

#include <map>
#include <set>

#include "platform/path.h"

// Const arrays are private to their source file by default; the extern declarations in the
// included header are what let other sources link to these two.
const char kWalName[] = "journal";
const char kWalHeaderTag[] = "kelvane-journal";

namespace {

// Version 1 recorded the catalog itself (`*`); version 2 never names it and
// carries notes of the machine (service, application, process) besides.
const char kVersion[] = "2";

// Lower case, for line checksums; the %XX escapes use upper case. The reader holds each to its own
// case.
const char kHex[] = "0123456789abcdef";

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A name Windows would read as another (trailing dots and spaces are
// dropped there), a stream or drive (':'), or the journal's own directory,
// also by its short name, cannot be a component of a recorded path.
bool ComponentValid(const std::string& name, bool first) {
  if (name.empty() || name.find(':') != std::string::npos) return false;
  // This also refuses "." and "..", so a recorded path such as a\.. cannot climb out of the
  // installation directory.
  if (name.back() == '.' || name.back() == ' ') return false;
  if (!first) return true;
  std::string upper = Upper(name);
  if (upper == Upper(kTransactionDirName)) return false;
  // Both signs are needed: KELVAN~1 is refused in any case of its letters, while a plain "kelvane"
  // without '~' may be recorded.
  return !(upper.compare(0, 6, "KELVAN") == 0 && upper.find('~') != std::string::npos);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refusing a-f leaves each escaped byte a single spelling: %2A is read, %2a is not.
int UpperHexValue(char c) { return c >= 'a' && c <= 'f' ? -1 : HexValue(c); }

// Space separates fields, '%' starts an escape and a bare '*' marks the catalog, so none of them
// may stand raw inside a field. Control bytes, a line end among them, and bytes above 0x7e are
// escaped too.
bool NeedsEscape(unsigned char c) { return c < 0x21 || c > 0x7e || c == '%' || c == '*'; }

// The words of a line, empty ones kept: a doubled space is no record.
std::vector<std::string> Words(const std::string& text) {
  // Starting with one empty word makes "a  b" give "a", "", "b", and an empty text give one empty
  // word; the parsers then refuse the line by its field count or an empty field.
  std::vector<std::string> words(1);
  for (char c : text) {
    if (c == ' ') words.emplace_back();
    else words.back() += c;
  }
  return words;
}

// A decimal number as written: digits, no leading zero, at most 9 of them.
bool ParseNumber(const std::string& text, int* value) {
  // Nine digits reach 999999999 at most, which fits a 32-bit int, so the sum below cannot
  // overflow. "0" is read, "01" is not.
  if (text.empty() || text.size() > 9 || (text[0] == '0' && text.size() > 1)) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *value = n;
  return true;
}

// The fields of a line whose checksum holds; false for a torn or damaged one.
bool CheckedFields(const std::string& line, std::vector<std::string>* fields) {
  // The last space parts body from checksum. Splitting the body into words first would not do, as
  // the CRC covers its exact bytes, spaces included.
  size_t space = line.rfind(' ');
  if (space == std::string::npos || line.size() - space - 1 != 8) return false;
  uint32_t stored = 0;
  for (size_t i = space + 1; i < line.size(); ++i) {
    int digit = HexValue(line[i]);
    // HexValue takes both cases, but TransactionLine writes lower case, so an upper-case digit
    // means the line was not written by it.
    if (digit < 0 || (line[i] >= 'A' && line[i] <= 'F')) return false;
    stored = stored << 4 | static_cast<uint32_t>(digit);
  }
  if (TransactionCrc32(line.data(), space) != stored) return false;
  *fields = Words(line.substr(0, space));
  return true;
}

// These words are matched again as literals in ParseRecord: a new action needs its word in both
// places, or the reader reports its own journal as damaged.
const char* ActionName(const TransactionEntry& entry) {
  switch (entry.action) {
    case kTransactionKeep: return "keep";
    case kTransactionNew: return "new";
    case kTransactionDirectory: return "dir";
    case kTransactionDirectoryGone: return "rmdir";
  }
  return "?";
}

const char* NoteName(TransactionNoteKind kind) {
  switch (kind) {
    case kNoteService: return "service";
    case kNoteApplication: return "application";
    case kNoteProcess: return "process";
  }
  return "?";
}

// Goes through NoteName, so the words themselves are spelled once. A new kind must also join the
// list here, or its notes are written but refused on reading.
bool NoteKindOf(const std::string& name, TransactionNoteKind* kind) {
  for (TransactionNoteKind k : {kNoteService, kNoteApplication, kNoteProcess})
    if (name == NoteName(k)) {
      *kind = k;
      return true;
    }
  return false;
}

// The fields of a record after its number and batch.
std::string RecordLine(int seq, int batch, const std::string& rest) {
  return TransactionLine(std::to_string(seq) + " " + std::to_string(batch) + " " + rest);
}

// --- reading ---

struct WalLine {
  std::string text;
  bool complete = false;  // ended by a line end
};

// "a\nb" gives "a" complete and "b" incomplete. Text that ends in a line end gives no empty line
// after it, and empty text gives no lines at all.
std::vector<WalLine> SplitLines(const std::string& data) {
  std::vector<WalLine> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    WalLine line;
    line.complete = end != std::string::npos;
    line.text = data.substr(start, line.complete ? end - start : std::string::npos);
    lines.push_back(line);
    if (!line.complete) break;
    start = end + 1;
  }
  return lines;
}

// State carried from line to line while one journal is read. The transaction belongs to the
// caller.
struct Parse {
  Transaction* txn;
  std::string expected_catalog;
  std::string recorded_catalog;
  std::vector<TransactionEntry> pending;  // records of the batch not yet closed
  std::vector<TransactionNote> pending_notes;
  int expect_seq = 1;
  int batch = 1;
  size_t first_bad = 0;  // line number of the first line that does not check; 0: none
  std::string damage;
};

// Returns false so that a parser can record the damage and fail in one statement.
bool Damaged(Parse* parse, size_t line, const std::string& what) {
  parse->damage = "line " + std::to_string(line) + ": " + what;
  return false;
}

bool ParseHeader(Parse* parse, const std::vector<std::string>& fields) {
  if (fields.size() != 3 || fields[0] != kWalHeaderTag) return Damaged(parse, 1, "not a journal header");
  if (fields[1] == "1") parse->txn->version = 1;
  else if (fields[1] == kVersion) parse->txn->version = 2;
  else return Damaged(parse, 1, "journal version " + fields[1] + " is not known");
  // A lone "%" decodes to the empty string: the header names no catalog.
  if (!TransactionDecode(fields[2], &parse->recorded_catalog)) return Damaged(parse, 1, "the catalog is not readable");
  parse->recorded_catalog = PathToWindows(parse->recorded_catalog);
  return true;
}

bool ParsePlace(Parse* parse, size_t line, const std::string& field, TransactionEntry* entry) {
  // Tested before decoding: a file name holding '*' arrives as %2A, so a bare star can only be the
  // mark.
  if (field == "*") {
    if (parse->txn->version != 1) return Damaged(parse, line, "names the catalog, which this version never records");
    // The catalog lies outside the installation directory, so its path is taken from the caller,
    // and only if the header recorded the same one. A journal thus cannot point an entry at some
    // other file.
    if (parse->recorded_catalog.empty() || parse->recorded_catalog != parse->expected_catalog)
      return Damaged(parse, line, "names the catalog " + parse->recorded_catalog + ", but this machine's is " +
                                      (parse->expected_catalog.empty() ? "not given" : parse->expected_catalog));
    entry->catalog = true;
    entry->path = parse->expected_catalog;
    return true;
  }
  if (!TransactionDecode(field, &entry->relative) || !WalPlaceValid(entry->relative))
    return Damaged(parse, line, "names a path outside the installation directory: " + field);
  entry->path = parse->txn->install_dir + "\\" + entry->relative;
  return true;
}

// One line of a record whose checksum holds; false (with the damage) for
// anything that a torn append cannot explain.
bool ParseRecord(Parse* parse, size_t line, const std::vector<std::string>& fields) {
  int seq = 0, batch = 0;
  // The field count tells the kinds apart: five fields make a note, four an entry or an end line.
  // A version 1 journal has no notes, so five fields there are damage.
  bool note_size = fields.size() == 5 && parse->txn->version >= 2;
  if ((fields.size() != 4 && !note_size) || !ParseNumber(fields[0], &seq) || !ParseNumber(fields[1], &batch))
    return Damaged(parse, line, "not a journal record");
  if (seq != parse->expect_seq) return Damaged(parse, line, "record " + fields[0] + " where " +
                                                              std::to_string(parse->expect_seq) + " belongs");
  if (batch != parse->batch) return Damaged(parse, line, "batch " + fields[1] + " where " +
                                                           std::to_string(parse->batch) + " belongs");
  ++parse->expect_seq;
  if (note_size) {
    TransactionNote note;
    if (!NoteKindOf(fields[2], &note.kind)) return Damaged(parse, line, "unknown record " + fields[2]);
    if (!TransactionDecode(fields[3], &note.name) || !TransactionDecode(fields[4], &note.value))
      return Damaged(parse, line, "a note that is not readable");
    parse->pending_notes.push_back(note);
    return true;
  }
  if (fields[2] == "end") {
    int count = 0;
    // Entries and notes count together, without the end line itself: two notes close with "end 2".
    size_t records = parse->pending.size() + parse->pending_notes.size();
    if (!ParseNumber(fields[3], &count) || static_cast<size_t>(count) != records)
      return Damaged(parse, line, "batch " + fields[1] + " ends with " + fields[3] + " records, not " +
                                      std::to_string(records));
    // The journal never writes one: it would have been forged.
    if (count == 0) return Damaged(parse, line, "batch " + fields[1] + " has no records");
    // Nothing reaches the transaction before this point, so a batch cut off before its end line
    // stays in pending and is dropped with the Parse.
    for (TransactionEntry& entry : parse->pending) parse->txn->entries.push_back(entry);
    for (TransactionNote& note : parse->pending_notes) parse->txn->notes.push_back(note);
    parse->pending.clear();
    parse->pending_notes.clear();
    ++parse->batch;
    return true;
  }
  TransactionEntry entry;
  entry.seq = seq;
  entry.batch = batch;
  // Provisional for keep records: CheckKeptFiles sets it again from the files in the folder.
  entry.done = true;
  if (fields[2] == "keep") entry.action = kTransactionKeep;
  else if (fields[2] == "new") entry.action = kTransactionNew;
  else if (fields[2] == "dir") entry.action = kTransactionDirectory;
  else if (fields[2] == "rmdir") entry.action = kTransactionDirectoryGone;
  else return Damaged(parse, line, "unknown record " + fields[2]);
  if (WalIsDirectoryRecord(entry) && fields[3] == "*") return Damaged(parse, line, "the catalog as a directory");
  if (!ParsePlace(parse, line, fields[3], &entry)) return false;
  parse->pending.push_back(entry);
  return true;
}

// Complete batches go to the transaction. A line that does not check starts
// the torn tail, which may hold anything but a complete batch.
bool ParseRecords(Parse* parse, const std::vector<WalLine>& lines) {
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    // A last line without its line end does not check, even if its checksum would hold.
    bool checks = lines[i].complete && CheckedFields(lines[i].text, &fields);
    if (parse->first_bad == 0) {
      if (!checks) parse->first_bad = i + 1;
      else if (!ParseRecord(parse, i + 1, fields)) return false;
      continue;
    }
    if (checks && fields.size() == 4 && fields[2] == "end")
      return Damaged(parse, parse->first_bad, "does not check, yet a later batch is complete (line " +
                                                  std::to_string(i + 1) + ")");
  }
  return true;
}

}  // namespace

// k12 and k12.part give 12; k0, k012 and k12.tmp give 0. Records are numbered from 1, so 0 is free
// to mean "not a kept file".
int WalKeptNumber(const std::string& name) {
  if (name.size() < 2 || name[0] != 'k') return 0;
  std::string digits = name.substr(1);
  size_t dot = digits.find('.');
  if (dot != std::string::npos) {
    if (digits.substr(dot) != ".part") return 0;
    digits = digits.substr(0, dot);
  }
  int seq = 0;
  return ParseNumber(digits, &seq) ? seq : 0;
}

namespace {

// Each kept file must belong to a durable record, and each durable keep
// record of an earlier batch must have its kept file. In the last batch,
// whose actions a crash may have cut short, the kept files present must
// come first, as they were made in order.
bool CheckKeptFiles(Parse* parse, const std::vector<std::string>& names) {
  // Ordered by record number, which is the order the files were made in; the walk below relies on
  // it. The pointers stay good because no entry is added to the vector meanwhile.
  std::map<int, TransactionEntry*> keeps;
  int last_batch = 0;
  for (TransactionEntry& entry : parse->txn->entries) {
    if (entry.action == kTransactionKeep) keeps[entry.seq] = &entry;
    last_batch = entry.batch;
  }
  std::set<int> present;
  for (const std::string& name : names) {
    int seq = WalKeptNumber(name);
    if (seq == 0) continue;
    if (!keeps.count(seq)) {
      parse->damage = parse->txn->wal_dir + "\\" + name + " is there, but no durable record kept it";
      return false;
    }
    // A .part file must belong to a record as well, but does not count as the finished kept file.
    if (name.find('.') == std::string::npos) present.insert(seq);
  }
  TransactionEntry* first_missing = nullptr;
  for (auto& [seq, entry] : keeps) {
    // Say records 1, 2 and 3 are keeps of the last batch. With k1 alone there, 2 and 3 are just
    // not done; with k1 and k3 there, the gap at 2 means a lost file, and the read fails.
    entry->done = present.count(seq) > 0;
    if (entry->done && !first_missing) continue;
    // Missing before the last batch, or before a later one that is there:
    // it was made, and is lost.
    TransactionEntry* lost = entry->done ? first_missing : entry->batch < last_batch ? entry : nullptr;
    if (lost) {
      parse->damage = "record " + std::to_string(lost->seq) + " (" + lost->path + "): its kept file k" +
                      std::to_string(lost->seq) + " is missing";
      return false;
    }
    first_missing = entry;
  }
  return true;
}

TransactionOpenResult ParseJournal(Parse* parse, const std::string& data, const std::vector<std::string>& names,
                                   std::string* error) {
  std::vector<WalLine> lines = SplitLines(data);
  std::vector<std::string> fields;
  // Empty data, or one line that does not check, passes as a run that recorded nothing.
  // CheckKeptFiles still runs, and then any kept file in the folder is damage, as no record can
  // own it.
  bool header = !lines.empty() && lines[0].complete && CheckedFields(lines[0].text, &fields);
  bool ok = true;
  if (header) ok = ParseHeader(parse, fields) && ParseRecords(parse, lines);
  else if (lines.size() > 1) ok = Damaged(parse, 1, "the header does not check");
  // A torn header alone: the run died starting, before any record.
  if (ok) ok = CheckKeptFiles(parse, names);
  // Batches closed before the damage was met are still in the transaction, so a caller must go by
  // the result, not by whether entries are there.
  if (!ok) {
    *error = parse->txn->wal_path + " is damaged: " + parse->damage;
    return kWalDamaged;
  }
  for (const TransactionEntry& entry : parse->txn->entries) parse->txn->recorded.insert(entry.path);
  return parse->txn->entries.empty() && parse->txn->notes.empty() ? kWalLeftover : kWalFound;
}

}  // namespace

bool WalPlaceValid(const std::string& relative) {
  // The journal separates with '\' alone: a slash in a place is not one of its names.
  if (relative.find('/') != std::string::npos) return false;
  std::vector<std::string> parts = PathSplit(relative);
  // The index matters: only the first component is held against the journal's directory, since a
  // folder of that name deeper down is an ordinary one.
  for (size_t i = 0; i < parts.size(); ++i)
    if (!ComponentValid(parts[i], i == 0)) return false;
  return true;
}

bool WalIsDirectoryRecord(const TransactionEntry& entry) {
  return entry.action == kTransactionDirectory || entry.action == kTransactionDirectoryGone;
}

// An empty catalog is encoded as "%", which keeps the header at the three fields ParseHeader
// demands.
std::string WalHeaderLine(const std::string& catalog) {
  return TransactionLine(std::string(kWalHeaderTag) + " " + kVersion + " " + TransactionEncode(catalog));
}

std::string WalEntryLine(const TransactionEntry& entry) {
  std::string place = entry.catalog ? std::string("*") : TransactionEncode(entry.relative);
  return RecordLine(entry.seq, entry.batch, std::string(ActionName(entry)) + " " + place);
}

std::string WalNoteLine(int seq, int batch, const TransactionNote& note) {
  return RecordLine(seq, batch,
                    std::string(NoteName(note.kind)) + " " + TransactionEncode(note.name) + " " +
                        TransactionEncode(note.value));
}

// count must be what the batch really holds, and not 0: the reader takes either mismatch for
// damage. The end line needs a number of its own, one past the last record's.
std::string WalEndLine(int seq, int batch, size_t count) {
  return RecordLine(seq, batch, "end " + std::to_string(count));
}

// Entries and notes are appended, not replaced, so txn should come without any. Its catalog,
// install_dir, wal_dir and wal_path are read here and must be set before.
TransactionOpenResult WalParse(Transaction* txn, const std::string& data, const std::vector<std::string>& names,
                                   std::string* error) {
  Parse parse;
  parse.txn = txn;
  parse.expected_catalog = txn->catalog;
  return ParseJournal(&parse, data, names, error);
}

// --- the line format ---

uint32_t TransactionCrc32(const void* data, size_t size) {
  struct Table {
    uint32_t entries[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // One step per bit, with the CRC-32 polynomial in its reflected form, which is why the
        // shifts go right. The table is built once, on the first call.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        entries[i] = c;
      }
    }
  };
  static const Table table;
  uint32_t crc = 0xFFFFFFFFu;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) crc = table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  // Undoes the all-ones start for empty input, whose CRC is therefore 0.
  return crc ^ 0xFFFFFFFFu;
}

// The bytes must hold no NUL: it would be written as %00, which TransactionDecode refuses.
std::string TransactionEncode(const std::string& bytes) {
  // An empty field would vanish between two spaces. A lone "%" cannot mean anything else, as a
  // real percent sign becomes %25.
  if (bytes.empty()) return "%";
  std::string text;
  for (unsigned char c : bytes) {
    if (!NeedsEscape(c)) {
      text.push_back(static_cast<char>(c));
      continue;
    }
    text.push_back('%');
    text.push_back("0123456789ABCDEF"[c >> 4]);
    text.push_back("0123456789ABCDEF"[c & 15]);
  }
  return text;
}

// Accepts exactly the spellings TransactionEncode produces. On false, *bytes may hold the part
// decoded so far.
bool TransactionDecode(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text == "%") return true;
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (NeedsEscape(c)) return false;
      bytes->push_back(static_cast<char>(c));
      continue;
    }
    // Both digits must be there: in "%4" i is 0 and the size 2, so the escape is cut short.
    if (i + 2 >= text.size()) return false;
    int high = UpperHexValue(text[i + 1]);
    int low = UpperHexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    unsigned char value = static_cast<unsigned char>(high << 4 | low);
    // %41 is refused because 'A' needs no escape. With one spelling for each value, equal names
    // are equal text in the journal.
    if (value == 0 || !NeedsEscape(value)) return false;
    bytes->push_back(static_cast<char>(value));
    i += 2;
  }
  return true;
}

// The body must hold no line end, which would split the record in two; encoded fields cannot bring
// one in.
std::string TransactionLine(const std::string& body) {
  uint32_t crc = TransactionCrc32(body.data(), body.size());
  std::string line = body + " ";
  // Highest four bits first and eight digits in all, leading zeros kept, as CheckedFields demands
  // exactly eight.
  for (int shift = 28; shift >= 0; shift -= 4) line.push_back(kHex[(crc >> shift) & 15]);
  line.push_back('\n');
  return line;
}

