// The minisign public key reader (tools/common/signature.h): the input is a
// KEY.pub as it lies in the trusted keys' folder or is named by
// --trusted-key.
//
// Checks: a reading is deterministic; a key that reads, written again as
// minisign writes it, reads back the same, as does its key line alone; its
// id is shown as 16 uppercase hex digits; it verifies a signature of this
// target's own key exactly when it is that key. A key that does not read says
// why on one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sha256.h"
#include "common/signature.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "minisign_key_fuzzer: %s\n---\n%s\n---\n", what, detail.c_str());
  abort();
}

bool SameKey(const MinisignKey& a, const MinisignKey& b) {
  return !memcmp(a.id, b.id, 8) && !memcmp(a.public_key, b.public_key, 32);
}

const char kMessage[] = "b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c  patch.hive\n";

struct Own {
  MinisignKey key;
  MinisignSignature signature;
};

const Own& OwnSignature() {
  static Own own = [] {
    Own made;
    MinisignSecretKey secret;
    std::string error;
    if (!MinisignGenerate(&secret, &made.key) ||
        !MinisignSignatureParse(MinisignSign(secret, kMessage, "own", true), &made.signature, &error))
      abort();
    return made;
  }();
  return own;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!CryptoReady()) abort();
  std::string text(reinterpret_cast<const char*>(data), size);
  MinisignKey first, second;
  std::string error, error_again;
  bool read = MinisignKeyParse(text, &first, &error);
  if (MinisignKeyParse(text, &second, &error_again) != read || error != error_again || (read && !SameKey(first, second)))
    Fail("two readings differ", text);
  if (!read) {
    if (error.empty()) Fail("refused without a reason", text);
    for (char c : error)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) Fail("the reason holds a control character", error);
    return 0;
  }
  std::string written = MinisignKeyText(first);
  MinisignKey again, line_alone;
  if (!MinisignKeyParse(written, &again, &error) || !SameKey(first, again))
    Fail("the key written again reads otherwise", written);
  std::string key_line = written.substr(written.find('\n') + 1);
  if (!MinisignKeyParse(key_line, &line_alone, &error) || !SameKey(first, line_alone))
    Fail("the key line alone reads otherwise", key_line);
  std::string id = MinisignKeyIdText(first.id);
  if (id.size() != 16 || id.find_first_not_of("0123456789ABCDEF") != std::string::npos) Fail("a key id shown so", id);
  const Own& own = OwnSignature();
  bool same = !memcmp(first.public_key, own.key.public_key, 32);
  if (MinisignVerify(first, own.signature, kMessage, &error) != same)
    Fail(same ? "the key does not verify its own signature" : "a signature verifies with another key", text);
  return 0;
}
