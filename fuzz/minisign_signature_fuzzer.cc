// The minisign signature reader (tools/common/signature.h): the input is a
// SPEC.sha256.minisig as it comes with a patch, read before any key is
// known to have made it.
//
// Checks: a reading is deterministic; a signature that reads has a trusted
// comment within minisign's bound and on one line, and written again in
// minisign's form it reads back the same; it never verifies with a key of
// this target's own, over the input or the trusted comment's signature; a
// signature that this key makes of the input, with the input's first line as
// its trusted comment, reads and verifies, and no longer verifies over other
// bytes. A signature that does not read says why on one line.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sha256.h"
#include "common/signature.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "minisign_signature_fuzzer: %s\n---\n%s\n---\n", what, detail.c_str());
  abort();
}

struct Keys {
  MinisignSecretKey secret;
  MinisignKey key;
};

const Keys& OwnKeys() {
  static Keys keys = [] {
    Keys made;
    if (!MinisignGenerate(&made.secret, &made.key)) abort();
    return made;
  }();
  return keys;
}

bool SameSignature(const MinisignSignature& a, const MinisignSignature& b) {
  return a.prehashed == b.prehashed && !memcmp(a.key_id, b.key_id, 8) && !memcmp(a.signature, b.signature, 64) &&
         a.trusted_comment == b.trusted_comment && !memcmp(a.global_signature, b.global_signature, 64);
}

std::string Base64(const unsigned char* data, size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(strlen(text.c_str()));
  return text;
}

// The signature in minisign's file form.
std::string Written(const MinisignSignature& s) {
  unsigned char bytes[2 + 8 + 64] = {'E', static_cast<unsigned char>(s.prehashed ? 'D' : 'd')};
  memcpy(bytes + 2, s.key_id, 8);
  memcpy(bytes + 10, s.signature, 64);
  return "untrusted comment: written again\n" + Base64(bytes, sizeof bytes) + "\ntrusted comment: " +
         s.trusted_comment + "\n" + Base64(s.global_signature, 64) + "\n";
}

void CheckOneLine(const std::string& error, const std::string& text) {
  if (error.empty()) Fail("refused without a reason", text);
  for (char c : error)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) Fail("the reason holds a control character", error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!CryptoReady()) abort();
  const Keys& keys = OwnKeys();
  std::string text(reinterpret_cast<const char*>(data), size);
  MinisignSignature first, second;
  std::string error, error_again;
  bool read = MinisignSignatureParse(text, &first, &error);
  if (MinisignSignatureParse(text, &second, &error_again) != read || error != error_again ||
      (read && !SameSignature(first, second)))
    Fail("two readings differ", text);
  if (!read) {
    CheckOneLine(error, text);
  } else {
    const std::string& comment = first.trusted_comment;
    if (comment.size() + strlen("trusted comment: ") > 1024) Fail("a trusted comment longer than minisign's", comment);
    if (comment.find('\n') != std::string::npos) Fail("a trusted comment of more than one line", comment);
    MinisignSignature again;
    std::string written = Written(first);
    if (!MinisignSignatureParse(written, &again, &error) || !SameSignature(first, again))
      Fail("the signature written again reads otherwise", written);
    if (MinisignVerify(keys.key, first, text, &error))
      Fail("a signature from the input verifies with a key it never saw", text);
    CheckOneLine(error, text);
  }

  // A signature of the input, by this target's key.
  std::string comment = text.substr(0, text.find_first_of("\r\n"));
  if (comment.size() > 1000) comment.resize(1000);
  bool prehashed = size > 0 && (data[0] & 1);
  std::string made = MinisignSign(keys.secret, text, comment, prehashed);
  MinisignSignature own;
  if (!MinisignSignatureParse(made, &own, &error)) Fail("a signature this key made does not read", made + error);
  if (own.trusted_comment != comment || own.prehashed != prehashed || memcmp(own.key_id, keys.key.id, 8))
    Fail("a signature this key made reads otherwise", made);
  if (!MinisignVerify(keys.key, own, text, &error)) Fail("a signature this key made does not verify", made + error);
  if (MinisignVerify(keys.key, own, text + "x", &error)) Fail("a signature verifies over other bytes", made);
  own.trusted_comment += "x";
  if (MinisignVerify(keys.key, own, text, &error)) Fail("a trusted comment verifies changed", made);
  return 0;
}
