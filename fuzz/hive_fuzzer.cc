// The hive reader and writer. The input is up to four files, split at lines
// "%%": main.hive, a.hive, b.hive, c.hive, which may include each other (or
// anything else: paths stay in a scratch directory). Each input is read by
// path and through standard input, and what was read is saved and read back.
//
// Checks: both readings give the same result and the same tree; no section
// is nested deeper than the format allows; saving to a file and to standard
// output write the same text; and a tree whose names and texts the fixed form
// can carry reads back as it was.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hive/hive.h"
#include "jail_platform.h"
#include "support/hive_dump.h"
#include "support/temp_dir.h"

namespace {

const char* const kFileNames[] = {"main.hive", "a.hive", "b.hive", "c.hive"};
const int kFiles = 4;
const char kSeparator[] = "\n%%\n";

// Deepest depth (leading dots) of a section line that the reader accepts,
// and the longest line that it reads in one piece.
const int kSectionDepthMax = 126;
const size_t kLineMax = 1022;

[[noreturn]] void Fail(const char* what, const std::string& first, const std::string& second) {
  fprintf(stderr, "hive_fuzzer: %s\n--- first\n%s--- second\n%s---\n", what, first.c_str(), second.c_str());
  abort();
}

const TempDir& Scratch() {
  static TempDir scratch;
  return scratch;
}

std::vector<std::string> SplitFiles(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> files;
  size_t start = 0;
  while (static_cast<int>(files.size()) < kFiles - 1) {
    size_t at = text.find(kSeparator, start);
    if (at == std::string::npos) break;
    files.push_back(text.substr(start, at + 1 - start));
    start = at + strlen(kSeparator);
  }
  files.push_back(text.substr(start));
  return files;
}

void WriteFiles(const std::vector<std::string>& files) {
  for (int i = 0; i < kFiles; ++i) {
    std::string path = Scratch() / kFileNames[i];
    if (i >= static_cast<int>(files.size())) {
      remove(path.c_str());
      continue;
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) abort();
    fwrite(files[i].data(), 1, files[i].size(), file);
    if (fclose(file) != 0) abort();
  }
}

// A spelling of main.hive that no file holds, so that no include can name
// it exactly as the outermost file is named.
std::string UnspelledMainPath(const std::vector<std::string>& files) {
  for (std::string prefix = "./";; prefix += "/") {
    std::string path = prefix + kFileNames[0];
    bool spelled = false;
    for (const std::string& file : files) spelled = spelled || file.find(path) != std::string::npos;
    if (!spelled) return path;
  }
}

std::string Canonical(HiveSection section, bool sorted);

struct Loaded {
  Hive hive = nullptr;
  int result = 0;
  std::string dump;   // for the report
  std::string exact;  // the tree in the store's order
};

Loaded Load(const char* path) {
  Loaded loaded;
  if (HiveCreate(&loaded.hive) != 1) abort();
  loaded.result = HiveLoad(loaded.hive, path);
  loaded.dump = Dump(loaded.hive);
  loaded.exact = Canonical(loaded.hive, false);
  return loaded;
}

// Sections at depth 0 are top-level; the deepest section's depth.
int DeepestSection(HiveSection section, int depth) {
  int deepest = -1;
  HiveIter iter;
  HiveIterBegin(&iter, section);
  while (HiveNode* node = HiveIterNext(&iter)) {
    if (node->kind != HiveKindSection) continue;
    int below = DeepestSection(node->children, depth + 1);
    int here = below >= 0 ? below : depth;
    if (here > deepest) deepest = here;
  }
  HiveIterEnd(&iter);
  return deepest;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the reader, given the name as written by the writer, finds no
// unescaped '=' in it and leaves no backslash to take the next character.
void ScanEscapes(const std::string& name, bool* has_equals, bool* dangling) {
  *has_equals = false;
  *dangling = false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\') {
      if (i + 1 == name.size()) *dangling = true;
      ++i;
    } else if (name[i] == '=') {
      *has_equals = true;
    }
  }
}

// A name the fixed form writes so that the reader reads it back as it is.
bool Carried(const std::string& name, bool is_value) {
  if (name.empty() || name[0] == '.' || IsBlank(name[0]) || name.compare(0, 8, "#include") == 0) return false;
  if (name.find('\n') != std::string::npos) return false;
  bool has_equals, dangling;
  ScanEscapes(name, &has_equals, &dangling);
  if (has_equals) return false;
  if (is_value) return !dangling && !IsBlank(name.back());
  return name.back() != '\r';
}

bool CarriedText(const std::string& text) {
  if (text.find('\n') != std::string::npos) return false;
  if (!text.empty() && (IsBlank(text[0]) || text[0] == '"' || text.back() == '\r')) return false;
  return true;
}

// Whether every line of the fixed form of the section reads back as written.
bool FixedFormCarries(HiveSection section, int depth) {
  bool carries = true;
  HiveIter iter;
  HiveIterBegin(&iter, section);
  while (HiveNode* node = HiveIterNext(&iter)) {
    std::string name = HiveNodeName(node);
    if (node->kind == HiveKindSection) {
      carries = carries && Carried(name, false) && depth + name.size() <= kLineMax &&
                FixedFormCarries(node->children, depth + 1);
    } else {
      std::string text = node->kind == HiveKindValue ? HiveNodeValue(node) : "";
      carries = carries && node->kind == HiveKindValue && Carried(name, true) && CarriedText(text) &&
                depth + name.size() + 1 + text.size() <= kLineMax;
    }
  }
  HiveIterEnd(&iter);
  return carries;
}

// The tree, lengths before names and texts so that no two trees give the
// same text; sorted, each section's children in name order (the writer
// lists them in the store's order, which a reading does not keep).
std::string Canonical(HiveSection section, bool sorted) {
  std::vector<std::pair<std::string, std::string>> children;
  HiveIter iter;
  HiveIterBegin(&iter, section);
  while (HiveNode* node = HiveIterNext(&iter)) {
    std::string name = HiveNodeName(node);
    std::string body;
    if (node->kind == HiveKindSection)
      body = "{" + Canonical(node->children, sorted) + "}";
    else if (node->kind == HiveKindValue)
      body = "=" + std::to_string(strlen(HiveNodeValue(node))) + ":" + HiveNodeValue(node);
    else
      body = "?";
    children.emplace_back(name, body);
  }
  HiveIterEnd(&iter);
  if (sorted) std::sort(children.begin(), children.end());
  std::string out;
  for (const auto& [name, body] : children) out += std::to_string(name.size()) + ":" + name + body + ";";
  return out;
}

std::string ReadHost(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return "<missing>";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

void CheckRoundTrip(JailPlatform* platform, const Loaded& first) {
  if (HiveSave(first.hive, "saved.hive") != 0) Fail("the save failed", first.dump, "");
  std::string saved = ReadHost(Scratch() / "saved.hive");
  platform->standard_output.clear();
  if (HiveSave(first.hive, nullptr) != 0) Fail("the save to standard output failed", first.dump, "");
  if (platform->standard_output != saved) Fail("file and standard output differ", saved, platform->standard_output);

  Loaded again = Load("saved.hive");
  if (FixedFormCarries(first.hive, 0)) {
    if (again.result != 0) Fail("the saved file does not read", saved, std::to_string(again.result));
    if (Canonical(first.hive, true) != Canonical(again.hive, true))
      Fail("the saved file reads back otherwise", first.dump, again.dump);
  }
  HiveFree(again.hive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> files = SplitFiles(data, size);
  WriteFiles(files);
  // A file an earlier input saved must not be there to be included.
  remove((Scratch() / "saved.hive").c_str());

  JailPlatform platform(Scratch().path());
  platform.current_directory = "\\";
  SetPlatform(&platform);

  Loaded first = Load(kFileNames[0]);
  if (first.result < 0) Fail("main.hive does not open", "", "");

  // By path under a name no include spells, and through standard input.
  Loaded by_path = Load(UnspelledMainPath(files).c_str());
  platform.SetStandardInput(reinterpret_cast<const uint8_t*>(files[0].data()), files[0].size());
  Loaded by_input = Load(nullptr);
  if (by_path.result != by_input.result || by_path.exact != by_input.exact)
    Fail("path and standard input read differently",
         std::to_string(by_path.result) + "\n" + by_path.dump, std::to_string(by_input.result) + "\n" + by_input.dump);
  HiveFree(by_path.hive);
  HiveFree(by_input.hive);

  int deepest = DeepestSection(first.hive, 0);
  if (deepest > kSectionDepthMax)
    Fail("a section deeper than the format allows", first.dump, std::to_string(deepest));

  CheckRoundTrip(&platform, first);
  HiveFree(first.hive);
  SetPlatform(nullptr);
  return 0;
}
