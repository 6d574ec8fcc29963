/*
 * Checks signing, parsing and verifying against each other, with fresh random keys instead of
 * fixed samples. Signatures are mostly taken through their text form, so that the writer and the
 * parser are tested along with the cryptography. The tests then alter the message, the key, the
 * comment, the form or the length of the text and expect a refusal, often with its exact error.
 * Changing an error's wording therefore breaks tests here.
 */
#include "common/signature.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A new key pair for each instance, so two signers in one test stand for unrelated keys. EXPECT is
// used because ASSERT returns from the function, which a constructor does not allow.
struct Signer {
  MinisignSecretKey secret;
  MinisignKey key;
  Signer() { EXPECT_TRUE(MinisignGenerate(&secret, &key)); }
};

// Parses and then verifies, so false may come from either step; error tells which one.
bool Verifies(const MinisignKey& key, const std::string& signature_text, const std::string& message,
              std::string* error) {
  MinisignSignature signature;
  if (!MinisignSignatureParse(signature_text, &signature, error)) return false;
  return MinisignVerify(key, signature, message, error);
}

TEST(MinisignTest, SignedListVerifiesInBothForms) {
  Signer signer;
  std::string list = "0123  lib/core.dat\n";
  for (bool prehashed : {true, false}) {
    std::string text = MinisignSign(signer.secret, list, "timestamp:1 file:patch.hive.sha256", prehashed);
    MinisignSignature signature;
    std::string error;
    ASSERT_TRUE(MinisignSignatureParse(text, &signature, &error)) << error;
    EXPECT_EQ(signature.prehashed, prehashed);
    EXPECT_EQ(memcmp(signature.key_id, signer.key.id, 8), 0);
    EXPECT_EQ(signature.trusted_comment, "timestamp:1 file:patch.hive.sha256");
    EXPECT_TRUE(MinisignVerify(signer.key, signature, list, &error)) << error;
    // Written on Windows, with CR LF line ends, it reads the same.
    std::string crlf;
    // Turns each line end into CR LF and leaves other characters alone. Had the carriage return
    // stayed on the third line, the trusted comment would no longer match its signature.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(Verifies(signer.key, crlf, list, &error)) << error;
  }
}

TEST(MinisignTest, WhatWasNotSignedDoesNotVerify) {
  Signer signer, other;
  std::string list = "0123  lib/core.dat\n";
  std::string text = MinisignSign(signer.secret, list, "trusted", true);
  std::string error;
  EXPECT_FALSE(Verifies(signer.key, text, list + "4567  extra.sh\n", &error));
  EXPECT_EQ(error, "the signature does not verify");
  std::string flipped = list;
  // Turns the first '0' into '1', so the length stays the same and only the content differs.
  flipped[0] ^= 1;
  EXPECT_FALSE(Verifies(signer.key, text, flipped, &error));
  // The ids differ as well, but MinisignVerify does not compare them: the refusal comes from the
  // signature check itself.
  EXPECT_FALSE(Verifies(other.key, text, list, &error)) << "another key's signature";
  EXPECT_EQ(error, "the signature does not verify");
  // The trusted comment is signed too.
  size_t at = text.find("trusted comment: trusted");
  // The searched text is 24 characters, 17 of prefix and 7 of comment. Including the comment's own
  // word keeps the search from stopping inside "untrusted comment: " on the first line. The new
  // comment is equally long and the message signature is untouched, so only the second check can
  // fail.
  std::string comment = text.substr(0, at) + "trusted comment: TRUSTED" + text.substr(at + 24);
  EXPECT_FALSE(Verifies(signer.key, comment, list, &error));
  EXPECT_EQ(error, "the trusted comment does not verify");
  // A legacy signature relabelled as prehashed (and the other way) is no signature.
  MinisignSignature signature;
  ASSERT_TRUE(MinisignSignatureParse(text, &signature, &error));
  // The signature was made over the digest; with the flag cleared it is checked against the raw
  // message and must fail.
  signature.prehashed = false;
  EXPECT_FALSE(MinisignVerify(signer.key, signature, list, &error));
}

// Every cut of a signature or key file is refused when read, or (the line end
// of its last line cut) still verifies: never anything else.
TEST(MinisignTest, EveryCutOfTheFilesIsRefusedOrStillWhole) {
  Signer signer;
  std::string list = "0123  lib/core.dat\n";
  std::string text = MinisignSign(signer.secret, list, "timestamp:1", true);
  // The full length is left out, so the one cut that may pass is the last, which loses only the
  // final line end.
  for (size_t length = 0; length < text.size(); ++length) {
    std::string cut = text.substr(0, length);
    std::string error;
    bool verified = Verifies(signer.key, cut, list, &error);
    // Equality tests both directions: the last cut must verify and each shorter one must not.
    // Losing even one base64 character of the fourth line spoils its padding or its size.
    EXPECT_EQ(verified, length == text.size() - 1) << length << ": " << error;
  }
  std::string key_text = MinisignKeyText(signer.key);
  for (size_t length = 0; length < key_text.size(); ++length) {
    MinisignKey key;
    std::string error;
    bool read = MinisignKeyParse(key_text.substr(0, length), &key, &error);
    // Cuts inside the comment's prefix are tried as a bare key line and fail to decode; cuts after
    // it leave no key line or a short one.
    EXPECT_EQ(read, length == key_text.size() - 1) << length << ": " << error;
    if (read) {
      EXPECT_EQ(memcmp(key.public_key, signer.key.public_key, 32), 0);
    }
  }
}

TEST(MinisignTest, ParseErrorsSayWhat) {
  Signer signer;
  std::string good = MinisignSign(signer.secret, "x", "c", true);
  // The second line without its line end: with line ends at 10 and 111, it takes 111 - 10 - 1 =
  // 100 characters from 11. The later cases need it valid to get past the second line.
  std::string second = good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1);
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "it has 0 of the 4 lines of a minisign signature"},
      {"comment\n" + good.substr(good.find('\n') + 1), "its first line is not an untrusted comment"},
      {"untrusted comment: x\nnot base64!\ntrusted comment: c\nAAAA\n",
       "its second line is not the base64 of a minisign signature"},
      {"untrusted comment: x\n" + second + "\ncomment: c\nAAAA\n", "its third line is not a trusted comment"},
      {"untrusted comment: x\n" + second + "\ntrusted comment: c\nAAAA\n",
       "its fourth line is not the base64 of the trusted comment's signature"},
      // Empty lines: nothing to decode (found by the fuzz target).
      {"untrusted comment: x\n\ntrusted comment: c\nAAAA\n",
       "its second line is not the base64 of a minisign signature"},
      {"untrusted comment: x\n" + second + "\ntrusted comment: c\n\n",
       "its fourth line is not the base64 of the trusted comment's signature"},
  };
  // The parser stops at the first bad line, so each case keeps the lines before its fault valid.
  // "AAAA" is valid base64 but gives 3 bytes, so as a fourth line it fails on size, not on its
  // characters.
  for (const Case& c : cases) {
    MinisignSignature signature;
    std::string error;
    EXPECT_FALSE(MinisignSignatureParse(c.text, &signature, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  MinisignKey key;
  std::string error;
  EXPECT_TRUE(MinisignKeyParse(MinisignKeyText(signer.key).substr(MinisignKeyText(signer.key).find('\n') + 1), &key,
                               &error))
      << "a key as its base64 line alone";
  // Valid base64 again, but of 2 bytes where a key line needs 42.
  EXPECT_FALSE(MinisignKeyParse("untrusted comment: x\nRWQ=\n", &key, &error));
  EXPECT_EQ(error, "the key line is not the base64 of a minisign public key");
}

TEST(MinisignTest, KeyIdShownAsMinisignShowsIt) {
  unsigned char id[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // The bytes come out last to first, while the two digits within each byte keep their order.
  EXPECT_EQ(MinisignKeyIdText(id), "EFCDAB8967452301");
  Signer signer;
  MinisignSecretKey read;
  // Writes the secret key as text and reads it back, which tests that both sides put the key after
  // the 8 bytes of the id.
  ASSERT_TRUE(MinisignSecretKeyParse(MinisignSecretKeyText(signer.secret), &read));
  EXPECT_EQ(memcmp(read.secret_key, signer.secret.secret_key, 64), 0);
  // The id in the comment is for people to read; the parser takes it from the base64 line, so only
  // this check covers the comment.
  EXPECT_NE(MinisignKeyText(signer.key).find("minisign public key " + MinisignKeyIdText(signer.key.id) + "\n"),
            std::string::npos);
}

}  // namespace
