/*
 * Reads, writes and checks minisign's key and signature texts. Parsing splits a text into lines,
 * decodes base64 into a buffer of a known size and copies the fields out at fixed offsets; writing
 * lays out the same bytes and encodes them, so the two sides must change together. Verification
 * takes a signature already parsed and makes two checks in order: first the message, or its digest
 * when prehashed, then the signature joined with the trusted comment. Key ids are carried along
 * but not compared here.
 */
#include "common/signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/sha256.h"

namespace {

const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
// minisign's own bound on a comment.
const size_t kCommentMax = 1024;

// A final line end adds no empty line, while one in the middle is kept: "a\n\nb\n" gives "a", ""
// and "b", and empty text gives no lines. The parsers rely on this when they test the number of
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without its line end still counts; start then becomes size + 1 and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on Windows
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Exactly size bytes from a base64 line.
bool Decode(const std::string& line, unsigned char* out, size_t size) {
  // libsodium takes no null buffer, which an empty vector may hand it.
  if (line.empty()) return false;
  // Base64 is longer than what it encodes, so a buffer of the line's own length is large enough.
  std::vector<unsigned char> bytes(line.size());
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, libsodium reports success even when it stopped early, so trailing
  // characters have to be refused here. The length is checked before the copy, which leaves out
  // untouched on failure.
  if (end != line.data() + line.size() || length != size) return false;
  memcpy(out, bytes.data(), size);
  return true;
}

std::string Encode(const unsigned char* data, size_t size) {
  // The length macro counts the closing null, and that null ends the string made from text.data().
  std::vector<char> text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  return text.data();
}

}  // namespace

bool MinisignKeyParse(const std::string& text, MinisignKey* key, std::string* error) {
  std::vector<std::string> lines = Lines(text);
  // A key given as its base64 line alone is read too.
  size_t at = !lines.empty() && StartsWith(lines[0], kUntrustedPrefix) ? 1 : 0;
  // With at 1 after a comment and 0 for a bare key, this catches empty text, a comment with
  // nothing after it and an empty key line.
  if (lines.size() <= at || lines[at].empty()) {
    *error = "no key line after the untrusted comment";
    return false;
  }
  // 42 bytes, or 56 base64 characters: the algorithm letters, the id from offset 2 and the key
  // from offset 10.
  unsigned char bytes[2 + 8 + 32];
  if (!Decode(lines[at], bytes, sizeof bytes)) {
    *error = "the key line is not the base64 of a minisign public key";
    return false;
  }
  if (bytes[0] != 'E' || bytes[1] != 'd') {
    *error = "not an Ed25519 key";
    return false;
  }
  memcpy(key->id, bytes + 2, 8);
  memcpy(key->public_key, bytes + 10, 32);
  return true;
}

bool MinisignSignatureParse(const std::string& text, MinisignSignature* signature, std::string* error) {
  std::vector<std::string> lines = Lines(text);
  // Lines past the fourth are accepted but not read.
  if (lines.size() < 4) {
    *error = "it has " + std::to_string(lines.size()) + " of the 4 lines of a minisign signature";
    return false;
  }
  if (!StartsWith(lines[0], kUntrustedPrefix) || lines[0].size() > kCommentMax) {
    *error = "its first line is not an untrusted comment";
    return false;
  }
  unsigned char bytes[2 + 8 + 64];
  if (!Decode(lines[1], bytes, sizeof bytes)) {
    *error = "its second line is not the base64 of a minisign signature";
    return false;
  }
  if (bytes[0] != 'E' || (bytes[1] != 'd' && bytes[1] != 'D')) {
    *error = "its algorithm is neither Ed nor ED";
    return false;
  }
  // Fields are filled as the lines are read, so a failure further down leaves signature partly
  // set; it is meaningful only after true.
  signature->prehashed = bytes[1] == 'D';
  memcpy(signature->key_id, bytes + 2, 8);
  memcpy(signature->signature, bytes + 10, 64);
  if (!StartsWith(lines[2], kTrustedPrefix) || lines[2].size() > kCommentMax) {
    *error = "its third line is not a trusted comment";
    return false;
  }
  // The prefix is dropped because the global signature covers only the text after it. Lines has
  // already taken off a carriage return, which would otherwise break that check.
  signature->trusted_comment = lines[2].substr(strlen(kTrustedPrefix));
  if (!Decode(lines[3], signature->global_signature, 64)) {
    *error = "its fourth line is not the base64 of the trusted comment's signature";
    return false;
  }
  return true;
}

std::string MinisignKeyIdText(const unsigned char id[8]) {
  // minisign reads the id as a little-endian number.
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Starting at id[7] puts the most significant byte first, high half before low: an id whose last
  // byte is 0xef begins with "EF".
  for (int i = 7; i >= 0; --i) {
    text += digits[id[i] >> 4];
    text += digits[id[i] & 15];
  }
  return text;
}

bool MinisignVerify(const MinisignKey& key, const MinisignSignature& signature, const std::string& message,
                    std::string* error) {
  if (!CryptoReady()) {
    *error = "libsodium cannot start";
    return false;
  }
  const unsigned char* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  unsigned long long signed_size = message.size();
  // BYTES_MAX is 64 bytes, which makes the hash below BLAKE2b-512; a shorter digest would not
  // match the ED form.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (signature.prehashed) {
    crypto_generichash(digest, sizeof digest, signed_bytes, signed_size, nullptr, 0);
    signed_bytes = digest;
    signed_size = sizeof digest;
  }
  if (crypto_sign_verify_detached(signature.signature, signed_bytes, signed_size, key.public_key) != 0) {
    *error = "the signature does not verify";
    return false;
  }
  // The length is explicit because raw signature bytes may include zeros. Joining both parts ties
  // the comment to this signature: one taken from another signature by the same key fails the
  // second check.
  std::string global(reinterpret_cast<const char*>(signature.signature), 64);
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature, reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key) != 0) {
    *error = "the trusted comment does not verify";
    return false;
  }
  return true;
}

bool MinisignGenerate(MinisignSecretKey* secret, MinisignKey* key) {
  if (!CryptoReady()) return false;
  crypto_sign_keypair(key->public_key, secret->secret_key);
  // The id is random, not derived from the key, so it has to be copied to the secret half for
  // signatures to name the key that checks them.
  randombytes_buf(key->id, sizeof key->id);
  memcpy(secret->id, key->id, sizeof key->id);
  return true;
}

std::string MinisignKeyText(const MinisignKey& key) {
  unsigned char bytes[2 + 8 + 32] = {'E', 'd'};
  memcpy(bytes + 2, key.id, 8);
  memcpy(bytes + 10, key.public_key, 32);
  return std::string(kUntrustedPrefix) + "minisign public key " + MinisignKeyIdText(key.id) + "\n" +
         Encode(bytes, sizeof bytes) + "\n";
}

// trusted_comment is written out as given, so it must hold no line break, which would push the
// global signature off the fourth line, and must fit the parser's 1024 characters together with
// its prefix.
std::string MinisignSign(const MinisignSecretKey& secret, const std::string& message,
                         const std::string& trusted_comment, bool prehashed) {
  CryptoReady();
  const unsigned char* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  unsigned long long signed_size = message.size();
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (prehashed) {
    crypto_generichash(digest, sizeof digest, signed_bytes, signed_size, nullptr, 0);
    signed_bytes = digest;
    signed_size = sizeof digest;
  }
  unsigned char bytes[2 + 8 + 64] = {'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
  memcpy(bytes + 2, secret.id, 8);
  // The signature is written straight to offset 10, where the parser looks for it, and read back
  // from there for the global signature.
  crypto_sign_detached(bytes + 10, nullptr, signed_bytes, signed_size, secret.secret_key);
  std::string global(reinterpret_cast<const char*>(bytes + 10), 64);
  global += trusted_comment;
  unsigned char global_signature[64];
  crypto_sign_detached(global_signature, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       secret.secret_key);
  return std::string(kUntrustedPrefix) + "signature from kelvane's test key " + MinisignKeyIdText(secret.id) + "\n" +
         Encode(bytes, sizeof bytes) + "\n" + kTrustedPrefix + trusted_comment + "\n" +
         Encode(global_signature, sizeof global_signature) + "\n";
}

std::string MinisignSecretKeyText(const MinisignSecretKey& secret) {
  unsigned char bytes[8 + 64];
  memcpy(bytes, secret.id, 8);
  memcpy(bytes + 8, secret.secret_key, 64);
  std::string text = Encode(bytes, sizeof bytes) + "\n";
  // A plain memset of an array about to go out of scope may be optimised away; this call is not.
  // The returned text still holds the key.
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

bool MinisignSecretKeyParse(const std::string& text, MinisignSecretKey* secret) {
  std::vector<std::string> lines = Lines(text);
  unsigned char bytes[8 + 64];
  // Only the first line is read, and it must decode to exactly 72 bytes; on false, secret is
  // unchanged.
  if (lines.empty() || !Decode(lines[0], bytes, sizeof bytes)) return false;
  memcpy(secret->id, bytes, 8);
  memcpy(secret->secret_key, bytes + 8, 64);
  sodium_memzero(bytes, sizeof bytes);
  return true;
}
