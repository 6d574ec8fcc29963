/*
 * Computes SHA-256 with libsodium and gives it as lowercase hex. Sha256File opens a file, lets
 * Sha256Open read it to its end in blocks, and turns a failure into text; Sha256Files runs
 * Sha256File over many paths on several threads.
 */
#include "common/sha256.h"

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/platform.h"

static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256 keeps libsodium's state in 128 bytes");

namespace {

crypto_hash_sha256_state* State(unsigned char* storage) {
  return reinterpret_cast<crypto_hash_sha256_state*>(storage);
}

}  // namespace

bool CryptoReady() {
  // A function's static is initialised once even when threads race here. sodium_init returns 1
  // when the library was already set up, so that counts as ready too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Sha256::Sha256() { crypto_hash_sha256_init(State(state_)); }

void Sha256::Update(const void* data, size_t size) {
  crypto_hash_sha256_update(State(state_), static_cast<const unsigned char*>(data), size);
}

std::string Sha256::Finish() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(State(state_), digest);
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool Sha256Open(FILE* file, std::string* hex, int64_t* size) {
  Sha256 sha;
  int64_t total = 0;
  // One buffer of 128 KiB per thread: parallel hashing shares nothing, and the stack stays small.
  static thread_local char buffer[1 << 17];
  for (;;) {
    size_t n = Plat().FileRead(buffer, sizeof buffer, file);
    if (n == 0) break;
    sha.Update(buffer, n);
    total += static_cast<int64_t>(n);
  }
  // A read of 0 bytes means the end or an error. On an error, hex and size are left untouched.
  if (Plat().FileError(file)) return false;
  *hex = sha.Finish();
  *size = total;
  return true;
}

bool Sha256File(const std::string& path, std::string* hex, int64_t* size, std::string* error) {
  FILE* file = Plat().FileOpen(path.c_str(), "rb");
  if (!file) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  bool read = Sha256Open(file, hex, size);
  // Closing may change errno, so the read's reason is saved first.
  int saved = errno;
  Plat().FileClose(file);
  if (!read) {
    *error = "cannot read " + path + ": " + strerror(saved);
    return false;
  }
  return true;
}

void Sha256Files(const std::vector<std::string>& paths, unsigned threads, std::vector<std::string>* hex,
                 std::vector<std::string>* errors) {
  hex->assign(paths.size(), std::string());
  errors->assign(paths.size(), std::string());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    // fetch_add gives each index to one thread, so the result slots need no lock.
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      int64_t size = 0;
      if (!Sha256File(paths[i], &(*hex)[i], &size, &(*errors)[i])) (*hex)[i].clear();
    }
  };
  if (threads > paths.size()) threads = static_cast<unsigned>(paths.size());
  std::vector<std::thread> pool;
  // The calling thread works too: 4 threads start 3 more, and 0 or 1 start none.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
}

// Accepts just the form Finish writes: 64 digits, with uppercase refused.
bool IsSha256Hex(const std::string& text) {
  if (text.size() != 2 * crypto_hash_sha256_BYTES) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
