// SHA-256 through libsodium: of bytes fed in pieces, and of whole files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t size);
  // The digest as 64 lowercase hex digits; the object is spent.
  std::string Finish();

 private:
  // libsodium's state, kept out of this header (sha256.cc checks the size).
  alignas(16) unsigned char state_[128];
};

// The digest of what an open file holds from where it stands to its end, and
// its size; false, with errno, when a read failed. The file stays open.
bool Sha256Open(FILE* file, std::string* hex, int64_t* size);

// The digest of what path holds, read through the platform, and its size.
// False with *error ("cannot read PATH: REASON").
bool Sha256File(const std::string& path, std::string* hex, int64_t* size, std::string* error);

// The digests of many files, on up to threads threads: hex[i] is that of
// paths[i], or empty with errors[i] set.
void Sha256Files(const std::vector<std::string>& paths, unsigned threads, std::vector<std::string>* hex,
                 std::vector<std::string>* errors);

// Whether text is a digest as Finish writes it.
bool IsSha256Hex(const std::string& text);

// libsodium ready for use: sodium_init, once per process; false when it
// cannot start (no source of randomness).
bool CryptoReady();
