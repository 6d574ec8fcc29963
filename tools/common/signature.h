// minisign's public keys and signatures, in minisign's own file formats, so
// that `minisign -Vm FILE -p KEY.pub` checks what this checks, and the other
// way round. Ed25519 and BLAKE2b come from libsodium.
//
// A public key file: an untrusted comment line, then base64 of "Ed", the
// 8-byte key id and the 32-byte public key. A signature file: an untrusted
// comment line; base64 of the algorithm ("Ed": the file itself is signed,
// "ED": its BLAKE2b-512 digest is), the key id and the 64-byte signature; a
// "trusted comment: " line; base64 of the global signature, made over the
// signature and the trusted comment's text.
#pragma once

#include <string>

struct MinisignKey {
  unsigned char id[8] = {};
  unsigned char public_key[32] = {};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  unsigned char key_id[8] = {};
  unsigned char signature[64] = {};
  std::string trusted_comment;
  unsigned char global_signature[64] = {};
};

// False with *error saying what is wrong with the text.
bool MinisignKeyParse(const std::string& text, MinisignKey* key, std::string* error);
bool MinisignSignatureParse(const std::string& text, MinisignSignature* signature, std::string* error);

// The key id as minisign shows it: 16 uppercase hex digits.
std::string MinisignKeyIdText(const unsigned char id[8]);

// Whether the signature is key's over message, trusted comment included;
// false with *error ("the signature does not verify", "the trusted comment
// does not verify"). The key ids are the caller's to match.
bool MinisignVerify(const MinisignKey& key, const MinisignSignature& signature, const std::string& message,
                    std::string* error);

// Signing, for the tests and for the sample signed when it is built; a
// vendor signs with minisign itself. The secret key never leaves the
// process but as SecretKeyText, which only the tests and the build write.
struct MinisignSecretKey {
  unsigned char id[8] = {};
  unsigned char secret_key[64] = {};  // libsodium's: seed and public key
};
bool MinisignGenerate(MinisignSecretKey* secret, MinisignKey* key);
// The public key file's text.
std::string MinisignKeyText(const MinisignKey& key);
// The signature file's text.
std::string MinisignSign(const MinisignSecretKey& secret, const std::string& message,
                         const std::string& trusted_comment, bool prehashed);
// A secret key as one base64 line of id and key, unencrypted (never
// minisign's file); false when text is not one.
std::string MinisignSecretKeyText(const MinisignSecretKey& secret);
bool MinisignSecretKeyParse(const std::string& text, MinisignSecretKey* secret);
