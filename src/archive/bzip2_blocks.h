// A bzip2 stream made block by block, each block on any thread, that comes
// out byte for byte as libbz2 writes it when the data is fed to one stream
// in order (BZ2_bzWrite, then BZ2_bzWriteClose).
//
// libbz2 closes a block once its run-length coded contents reach
// 100 000 * block size - 19 bytes; a run still open then goes into the next
// block. A block depends on nothing but its own data: compressed as a
// stream of its own, it is the same bits between that stream's header and
// trailer. The stream's bits are those blocks back to back, not byte
// aligned, and a trailer whose CRC folds the blocks' CRCs.
//
//   Bzip2Scan     finds where a block's data ends
//   Bzip2Compress compresses one block's data as a stream of its own
//   Bzip2Join     splices such streams into the one stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The parameters of every stream the archive writes.
enum { kBzip2Verbosity = 1, kBzip2WorkFactor = 30 };

// Scans one block's data from its first byte. The run-length coder's state:
// the byte of the open run (256: none), its length and the bytes the block
// holds without it.
struct Bzip2Scan {
  int limit;
  int byte;
  int run;
  int filled;
  size_t scanned;  // bytes of the block's data looked at so far
};

void Bzip2ScanBegin(Bzip2Scan* scan, int block_size);

// Goes on over data[scan->scanned, size), data being the block's data from
// its first byte. True when the block is full: *cut is how many bytes of
// data it takes; the rest, from *cut, begins the next block.
bool Bzip2ScanMore(Bzip2Scan* scan, const char* data, size_t size, size_t* cut);

// At the end of the input, after every byte went through Bzip2ScanMore:
// true when the block filled up with its last byte, so that the open run,
// from *cut, goes into a last block of its own, as libbz2 does when it has
// been fed in pieces.
bool Bzip2ScanEnd(const Bzip2Scan* scan, size_t* cut);

// Compresses one block's data (what Bzip2ScanMore cut) as a stream of its
// own into *stream. False when libbz2 fails (no memory). Its working memory
// is kept for the next call, on whatever thread.
bool Bzip2Compress(const char* data, size_t size, int block_size, std::string* stream);

// How often the compressor's working memory was taken from the system and
// how often it was kept from an earlier compressor.
struct Bzip2MemoryCounts {
  uint64_t fresh;
  uint64_t reused;
};
Bzip2MemoryCounts Bzip2Memory();

// The stream being spliced: the bits of its last byte that are not complete
// yet, and the CRC of the blocks so far.
struct Bzip2Join {
  uint32_t combined_crc;
  uint32_t pending;  // the low pending_bits bits
  int pending_bits;  // 0 to 7
};

// Appends the stream header to *out.
void Bzip2JoinBegin(Bzip2Join* join, int block_size, std::string* out);

// Appends the block of a stream that Bzip2Compress made; every complete
// byte goes to *out. False when stream is not a stream of one block.
bool Bzip2JoinBlock(Bzip2Join* join, const std::string& stream, std::string* out);

// Appends the trailer and the last byte.
void Bzip2JoinEnd(Bzip2Join* join, std::string* out);
