// The front end's tag reader (tools/frontend/tag.h), on the input as one
// line, and against kelvane's own tag writer (src/dialogue) on texts made
// from the input.
//
// Checks: a reading is deterministic; a tag read holds only what stands in
// the line (its name after the '<', each attribute as name=value with or
// without quotes, a GETVAR's text exactly); FindTag gives the first tag;
// the message helpers agree with the line. A tag that kelvane writes with
// texts free of quotes and line ends reads back with exactly those texts,
// and a message tag is cut to its size and still closed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dialogue/dialogue.h"
#include "tag.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& line) {
  fprintf(stderr, "tag_fuzzer: %s\n--- line\n%s\n---\n", what, line.c_str());
  abort();
}

bool SameTag(const Tag& a, const Tag& b) {
  return a.name == b.name && a.text == b.text && a.attributes == b.attributes;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void CheckParse(const std::string& line) {
  Tag first, second;
  bool parsed = TagParse(line, &first);
  if (TagParse(line, &second) != parsed || (parsed && !SameTag(first, second))) Fail("two readings differ", line);
  if (!parsed) return;
  if (line.size() < 3 || line[0] != '<' || line.back() != '>') Fail("a tag read from a line that is none", line);
  if (line.compare(1, first.name.size(), first.name) != 0) Fail("the name is not the line's", line);
  for (char c : first.name)
    if (c < 'A' || c > 'Z') Fail("a name that is not upper-case letters", line);
  if (first.name == "GETVAR" && line.size() > first.name.size() + 2 &&
      first.text != line.substr(first.name.size() + 2, line.size() - first.name.size() - 3))
    Fail("the GETVAR text is not the rest of the line", line);
  for (const auto& [name, value] : first.attributes) {
    bool found = false;
    for (const char* quote : {"'", "\"", ""})
      found = found || line.find(name + "=" + quote + value + quote) != std::string::npos;
    if (!found) Fail("an attribute that does not stand in the line", line);
    if (TagAttribute(first, name.c_str()) != value && name.find('\0') == std::string::npos)
      Fail("TagAttribute gives another value", line);
    if (!TagHasAttribute(first, name.c_str()) && name.find('\0') == std::string::npos)
      Fail("TagHasAttribute misses an attribute", line);
  }
  if (!first.attributes.count("\x01") && (TagHasAttribute(first, "\x01") || !TagAttribute(first, "\x01").empty()))
    Fail("an attribute that was not read", line);
}

void CheckFind(const std::string& line) {
  size_t at = FindTag(line);
  if (FindTag(line) != at) Fail("two searches differ", line);
  if (at == std::string::npos) return;
  if (line[at] != '<') Fail("a tag found where no '<' is", line);
  if (FindTag(line.substr(at)) != 0) Fail("the tag found is no tag on its own", line);
  if (FindTag(line.substr(0, at)) != std::string::npos) Fail("an earlier tag was passed over", line);
}

void CheckMessageHelpers(const std::string& line) {
  bool verbose = true;
  size_t opening = MessageOpening(line, &verbose);
  if (StartsWith(line, "<MESSAGE '")) {
    if (opening != strlen("<MESSAGE '") || verbose) Fail("a MESSAGE opening not seen", line);
  } else if (StartsWith(line, "<VERBOSEMESSAGE '")) {
    if (opening != strlen("<VERBOSEMESSAGE '") || !verbose) Fail("a VERBOSEMESSAGE opening not seen", line);
  } else if (opening != 0 || verbose) {
    Fail("a message opening where there is none", line);
  }
  bool ends = line.size() >= 2 && line.compare(line.size() - 2, 2, "'>") == 0;
  if (EndsMessage(line) != ends) Fail("EndsMessage disagrees with the line", line);
}

// What kelvane's writer gives for one call, through a memory stream.
template <typename Write>
std::string Written(Write write) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  if (!out) abort();
  FrontEndSetStreams(nullptr, out);
  write();
  FrontEndSetStreams(nullptr, nullptr);
  fclose(out);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

// A text that the tag format carries: no quote, no line end, no NUL.
std::string Plain(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\'' && c != '"' && c != '\n' && c != '\r' && c != '\0') out += c;
  return out;
}

void CheckWritten(const std::string& written, const char* name,
                  const std::map<std::string, std::string>& attributes, const std::string& text = "") {
  if (written.empty() || written.back() != '\n') Fail("a tag written without its line end", written);
  std::string line = written.substr(0, written.size() - 1);
  if (line.find('\n') != std::string::npos) Fail("a tag written over two lines", written);
  Tag tag;
  if (!TagParse(line, &tag)) Fail("a tag kelvane writes does not read", line);
  if (tag.name != name || tag.attributes != attributes || tag.text != text) Fail("a tag reads back otherwise", line);
  if (FindTag(line) != 0) Fail("a tag kelvane writes is not found", line);
}

void CheckWriter(const std::string& a, const std::string& b) {
  std::string src = Plain(a), dest = Plain(b);
  CheckWritten(Written([&] { FrontEndExtractFile(src.c_str(), dest.c_str()); }), "EXTRACTFILE",
               {{"src", src}, {"dest", dest}});
  CheckWritten(Written([&] { FrontEndSetVar("INSTALLDIR", src.c_str()); }), "SETVAR",
               {{"var", "INSTALLDIR"}, {"value", src}});
  CheckWritten(Written([&] { FrontEndInputDir("INSTALLDIR", src.c_str(), dest.c_str()); }), "INPUTDIR",
               {{"var", "INSTALLDIR"}, {"label", src}, {"default", dest}});
  CheckWritten(Written([&] { FrontEndInputChoice("BACKUP", src.c_str()); }), "INPUTCHOICE",
               {{"var", "BACKUP"}, {"label", src}, {"choices", "Yes:No"}});
  CheckWritten(Written([&] { FrontEndJournal(dest.c_str()); }), "JOURNAL", {{"file", dest}});
  CheckWritten(Written([&] { FrontEndSetLockFile(dest.c_str()); }), "SETLOCKFILE", {{"file", dest}});
  CheckWritten(Written([&] { FrontEndSetLogFile(dest.c_str()); }), "SETLOGFILE", {{"location", dest}});
  if (!src.empty())
    CheckWritten(Written([&] { FrontEndWriteRaw("<GETVAR %s>\n", src.c_str()); }), "GETVAR", {}, src);

  // A message keeps its text up to the room of a 1024-byte tag and closes.
  std::string text(a.c_str());
  for (bool verbose : {false, true}) {
    std::string written = Written([&] {
      if (verbose) FrontEndVerboseMessage("%s", text.c_str());
      else FrontEndMessage("%s", text.c_str());
    });
    std::string prefix = verbose ? "<VERBOSEMESSAGE '" : "<MESSAGE '";
    size_t room = 1024 - 1 - prefix.size() - strlen("'>\n") - 1;
    if (written != prefix + text.substr(0, room) + "'>\n") Fail("a message written otherwise", written);
    bool is_verbose = !verbose;
    if (MessageOpening(written, &is_verbose) != prefix.size() || is_verbose != verbose)
      Fail("a written message's opening is not seen", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  CheckParse(line);
  CheckFind(line);
  CheckMessageHelpers(line);
  CheckWriter(line.substr(0, size / 2), line.substr(size / 2));
  return 0;
}
