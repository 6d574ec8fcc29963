// The digest list reader (tools/common/digest_list.h): the input is a
// SPEC.sha256 as it lies beside a spec file. Without a trusted key it is
// read without a signature over it, so it is anybody's text.
//
// Checks: a reading is deterministic; every digest read is 64 lowercase hex
// digits, every name one that is not empty; there are no more entries than
// lines; each entry, written again as sha256sum writes it, reads back as
// that entry, and the lines together as the whole list. A list that does
// not read says why in one line without a control character, so that no
// name can forge a line of the front end's report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/digest_list.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "digest_list_fuzzer: %s\n---\n%s\n---\n", what, detail.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  DigestList first, second;
  std::string error, error_again;
  bool read = DigestListParse(text, &first, &error);
  if (DigestListParse(text, &second, &error_again) != read || error != error_again || first.digests != second.digests)
    Fail("two readings differ", text);
  if (!read) {
    if (error.empty()) Fail("a list refused without a reason", text);
    for (char c : error)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) Fail("the reason holds a control character", error);
    return 0;
  }
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  if (first.digests.size() > lines) Fail("more entries than lines", text);
  std::string written;
  for (const auto& [name, hex] : first.digests) {
    if (name.empty()) Fail("an entry without a name", text);
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
      Fail("a digest that is not 64 lowercase hex digits", hex);
    std::string line = DigestListLine(hex, name);
    DigestList one;
    if (!DigestListParse(line, &one, &error) || one.digests.size() != 1 || one.digests.begin()->first != name ||
        one.digests.begin()->second != hex)
      Fail("an entry written again reads otherwise", line);
    written += line;
  }
  DigestList again;
  if (!DigestListParse(written, &again, &error) || again.digests != first.digests)
    Fail("the list written again reads otherwise", written);
  return 0;
}
