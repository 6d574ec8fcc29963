#include "transaction/run_record.h"

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "transaction/transaction.h"

namespace {

const char kRecordInfix[] = ".run-";
const char kRecordTag[] = "kelvane-run";
const char kRecordVersion[] = "1";

std::string Backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// FNV-1a, 64 bits: a name of fixed length for any directory; the record
// says whose it is, so that a name shared by two directories is caught.
std::string NameFor(const std::string& install_dir) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : Backslashes(install_dir)) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char text[24];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string Line(const std::vector<std::string>& fields) {
  std::string body;
  for (const std::string& field : fields) body += (body.empty() ? "" : " ") + field;
  return TransactionLine(body);
}

std::string E(const std::string& text) { return TransactionEncode(text); }

// The fields of a line whose checksum holds, decoded but the first.
bool Fields(const std::string& line, std::vector<std::string>* fields) {
  size_t space = line.rfind(' ');
  if (space == std::string::npos || line.size() - space - 1 != 8) return false;
  char digits[9];
  snprintf(digits, sizeof digits, "%08x", TransactionCrc32(line.data(), space));
  if (line.compare(space + 1, 8, digits) != 0) return false;
  fields->clear();
  size_t start = 0;
  std::string body = line.substr(0, space);
  for (;;) {
    size_t end = body.find(' ', start);
    std::string word = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!fields->empty()) {
      std::string decoded;
      if (!TransactionDecode(word, &decoded)) return false;
      word = decoded;
    }
    fields->push_back(word);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool ReadAll(const std::string& path, std::string* data, int* error) {
  FILE* file = Plat().FileOpenNoFollow(path.c_str());
  if (!file) {
    *error = errno;
    return false;
  }
  char buffer[4096];
  size_t n;
  while ((n = Plat().FileRead(buffer, sizeof buffer, file)) > 0) data->append(buffer, n);
  bool failed = Plat().FileError(file);
  *error = failed ? errno : 0;
  Plat().FileClose(file);
  return !failed;
}

bool Damaged(const std::string& path, const std::string& why, std::string* error) {
  *error = "the record " + path + " is damaged: " + why;
  return false;
}

bool Parse(const std::string& path, const std::string& data, RunRecord* record, std::string* error) {
  *record = RunRecord();
  std::vector<std::string> fields;
  size_t start = 0;
  int lines = 0;
  bool ended = false;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) return Damaged(path, "its last line is cut short", error);
    std::string line = data.substr(start, end - start);
    start = end + 1;
    if (ended) return Damaged(path, "a line after its end", error);
    if (!Fields(line, &fields)) return Damaged(path, "line " + std::to_string(lines + 1) + " does not check", error);
    const std::string& key = fields[0];
    size_t n = fields.size();
    if (lines == 0) {
      if (key != kRecordTag || n != 2 || fields[1] != kRecordVersion) return Damaged(path, "not a record", error);
    } else if (key == "dir" && n == 2) {
      record->install_dir = fields[1];
    } else if (key == "tool" && n == 2) {
      record->tool = fields[1];
    } else if (key == "product" && n == 2) {
      record->product = fields[1];
    } else if (key == "process" && n == 3) {
      ProcessMark mark;
      char* rest = nullptr;
      mark.id = strtoull(fields[1].c_str(), &rest, 10);
      if (fields[1].empty() || *rest) return Damaged(path, "a process that is not a number", error);
      mark.start = fields[2];
      record->processes.push_back(mark);
    } else if ((key == "service" || key == "application") && n == 3 &&
               (fields[2] == "running" || fields[2] == "stopped")) {
      (key == "service" ? record->service : record->lock) = fields[1];
      (key == "service" ? record->service_ran : record->application_ran) = fields[2] == "running";
    } else if (key == "entry" && n == 3) {
      record->catalog_entry = true;
      record->entry_name = fields[1];
      record->entry_manifest = fields[2];
    } else if (key == "removes" && n == 1) {
      record->entry_removed = true;
    } else if (key == "before" && n == 2) {
      record->had_entry = true;
      record->entry_before = fields[1];
    } else if (key == "catalog" && n == 2 && fields[1] == "absent") {
      record->catalog_existed = false;
    } else if (key == "end" && n == 2 && fields[1] == std::to_string(lines)) {
      ended = true;
    } else {
      return Damaged(path, "line " + std::to_string(lines + 1) + " is not known", error);
    }
    ++lines;
  }
  if (!ended) return Damaged(path, "it has no end", error);
  if (record->install_dir.empty()) return Damaged(path, "it names no installation", error);
  return true;
}

}  // namespace

std::string RunRecordPath(const std::string& catalog, const std::string& install_dir) {
  if (catalog.empty()) return std::string();
  return Backslashes(catalog) + kRecordInfix + NameFor(install_dir);
}

bool RunRecordWrite(const std::string& catalog, const RunRecord& record, std::string* error) {
  if (catalog.empty()) {
    *error = "the machine has no catalog";
    return false;
  }
  std::vector<std::string> lines;
  lines.push_back(Line({kRecordTag, kRecordVersion}));
  lines.push_back(Line({"dir", E(Backslashes(record.install_dir))}));
  lines.push_back(Line({"tool", E(record.tool)}));
  lines.push_back(Line({"product", E(record.product)}));
  for (const ProcessMark& mark : record.processes) lines.push_back(Line({"process", std::to_string(mark.id), E(mark.start)}));
  if (!record.service.empty()) lines.push_back(Line({"service", E(record.service), record.service_ran ? "running" : "stopped"}));
  if (!record.lock.empty())
    lines.push_back(Line({"application", E(record.lock), record.application_ran ? "running" : "stopped"}));
  if (record.catalog_entry) {
    lines.push_back(Line({"entry", E(record.entry_name), E(record.entry_manifest)}));
    if (record.entry_removed) lines.push_back(Line({"removes"}));
    if (record.had_entry) lines.push_back(Line({"before", E(record.entry_before)}));
    if (!record.catalog_existed) lines.push_back(Line({"catalog", "absent"}));
  }
  lines.push_back(Line({"end", std::to_string(lines.size())}));
  std::string text;
  for (const std::string& line : lines) text += line;
  std::string path = RunRecordPath(catalog, record.install_dir);
  AtomicFile file;
  if (!AtomicFileBegin(&file, path.c_str(), "wb", 0600)) {
    *error = "cannot write " + path + ": " + Plat().ErrorText(errno);
    return false;
  }
  if (Plat().FileWrite(text.data(), text.size(), file.file) != text.size()) {
    *error = "cannot write " + path + ": " + Plat().ErrorText(errno);
    AtomicFileAbort(&file);
    return false;
  }
  if (AtomicFileCommit(&file) != 0) {
    *error = "cannot write " + path + ": " + Plat().ErrorText(errno);
    return false;
  }
  return true;
}

int RunRecordRead(const std::string& catalog, const std::string& install_dir, RunRecord* record,
                  std::string* error) {
  std::string path = RunRecordPath(catalog, install_dir);
  if (path.empty()) return 0;
  std::string data;
  int code = 0;
  if (!ReadAll(path, &data, &code)) {
    if (code == ENOENT || code == ENOTDIR) return 0;
    *error = "cannot read the record " + path + ": " + Plat().ErrorText(code);
    return -1;
  }
  if (!Parse(path, data, record, error)) return -1;
  if (record->install_dir != Backslashes(install_dir)) {
    *error = "the record " + path + " is another installation's (" + record->install_dir + ")";
    return -1;
  }
  return 1;
}

bool RunRecordRemove(const std::string& catalog, const std::string& install_dir, std::string* error) {
  std::string path = RunRecordPath(catalog, install_dir);
  if (path.empty()) return true;
  if (Plat().FileRemove(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    *error = "cannot remove " + path + ": " + Plat().ErrorText(errno);
    return false;
  }
  std::string dir = DirOf(path);
  if (Plat().DirectorySync(dir.c_str()) != 0) {
    *error = "cannot sync " + dir + ": " + Plat().ErrorText(errno);
    return false;
  }
  return true;
}

std::vector<std::string> RunRecordList(const std::string& catalog, std::vector<std::string>* unreadable) {
  std::vector<std::string> dirs;
  if (catalog.empty()) return dirs;
  std::string dir = DirOf(Backslashes(catalog));
  std::string prefix = Backslashes(catalog).substr(dir.size() + 1) + kRecordInfix;
  std::vector<std::string> names;
  if (Plat().DirectoryList(dir.c_str(), &names) != 0) return dirs;
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() != prefix.size() + 16) continue;
    std::string path = dir + "\\" + name;
    std::string data, error;
    int code = 0;
    RunRecord record;
    if (!ReadAll(path, &data, &code) || !Parse(path, data, &record, &error) ||
        prefix + NameFor(record.install_dir) != name) {
      if (unreadable) unreadable->push_back(error.empty() ? path : error);
      continue;
    }
    dirs.push_back(record.install_dir);
  }
  return dirs;
}
