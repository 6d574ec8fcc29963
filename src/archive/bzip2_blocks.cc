#include "archive/bzip2_blocks.h"

#include <bzlib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// --- working memory ---

// A compressor asks for about 1 MB (block size 1) in four blocks and gives
// it back at its end; from the system, that is a fresh mapping and its page
// faults for every file. Given-back blocks are kept for the next compressor
// instead, up to this much in all.
const size_t kMemoryKeptMax = size_t{64} << 20;

// Each block carries its size in front, since libbz2 gives none back.
const size_t kMemoryHeader = 16;

struct KeptMemory {
  std::mutex mutex;
  std::vector<std::pair<size_t, void*>> blocks;  // size, block (header included)
  size_t kept_bytes = 0;
  Bzip2MemoryCounts counts = {0, 0};
};

KeptMemory& Kept() {
  static KeptMemory* kept = new KeptMemory();  // never destroyed: threads may outlive statics
  return *kept;
}

void* TakeKept(KeptMemory* kept, size_t size) {
  std::lock_guard<std::mutex> lock(kept->mutex);
  for (size_t i = 0; i < kept->blocks.size(); ++i) {
    if (kept->blocks[i].first != size) continue;
    void* block = kept->blocks[i].second;
    kept->blocks[i] = kept->blocks.back();
    kept->blocks.pop_back();
    kept->kept_bytes -= size;
    ++kept->counts.reused;
    return block;
  }
  ++kept->counts.fresh;
  return nullptr;
}

void* MemoryAlloc(void*, int items, int item_size) {
  size_t size = size_t(items) * size_t(item_size);
  KeptMemory& kept = Kept();
  void* block = TakeKept(&kept, size);
  if (!block) block = malloc(size + kMemoryHeader);
  if (!block) return nullptr;
  memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kMemoryHeader;
}

void MemoryFree(void*, void* address) {
  if (!address) return;
  void* block = static_cast<char*>(address) - kMemoryHeader;
  size_t size;
  memcpy(&size, block, sizeof size);
  KeptMemory& kept = Kept();
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.kept_bytes + size <= kMemoryKeptMax) {
      kept.blocks.emplace_back(size, block);
      kept.kept_bytes += size;
      return;
    }
  }
  free(block);
}

// --- reading a stream's bits ---

const uint64_t kBlockMagic = 0x314159265359ull;
const uint64_t kEndMagic = 0x177245385090ull;
const size_t kHeaderBits = 32;

uint64_t Bits(const std::string& bytes, uint64_t at, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i, ++at) {
    unsigned char byte = static_cast<unsigned char>(bytes[at >> 3]);
    value = value << 1 | ((byte >> (7 - (at & 7))) & 1);
  }
  return value;
}

// Where the block of a one-block stream ends: the trailer (end magic and
// the CRC, which for one block is the block's own) comes last, then up to 7
// zero bits. 0 when the stream has no such shape.
uint64_t BlockEnd(const std::string& stream, uint32_t crc) {
  const uint64_t total = uint64_t{stream.size()} * 8;
  for (int pad = 0; pad < 8; ++pad) {
    if (total < kHeaderBits + 80 + 80 + pad) return 0;
    uint64_t at = total - pad - 80;
    if (Bits(stream, total - pad, pad) != 0) continue;
    if (Bits(stream, at, 48) == kEndMagic && Bits(stream, at + 48, 32) == crc) return at;
  }
  return 0;
}

void PutBits(Bzip2Join* join, uint32_t value, int count, std::string* out) {
  uint64_t bits = uint64_t{join->pending} << count | (value & ((uint64_t{1} << count) - 1));
  int live = join->pending_bits + count;
  while (live >= 8) {
    live -= 8;
    out->push_back(static_cast<char>(bits >> live));
  }
  join->pending = static_cast<uint32_t>(bits & ((1u << live) - 1));
  join->pending_bits = live;
}

// Bytes [from, to) of a block's stream, behind whatever bits are pending.
void PutBytes(Bzip2Join* join, const std::string& stream, size_t from, size_t to, std::string* out) {
  if (join->pending_bits == 0) {
    out->append(stream, from, to - from);
    return;
  }
  const int shift = join->pending_bits;
  uint32_t pending = join->pending;
  out->reserve(out->size() + (to - from));
  for (size_t i = from; i < to; ++i) {
    unsigned char byte = static_cast<unsigned char>(stream[i]);
    out->push_back(static_cast<char>(pending << (8 - shift) | byte >> shift));
    pending = byte & ((1u << shift) - 1);
  }
  join->pending = pending;
}

}  // namespace

void Bzip2ScanBegin(Bzip2Scan* scan, int block_size) {
  scan->limit = 100000 * block_size - 19;
  scan->byte = 256;
  scan->run = 0;
  scan->filled = 0;
  scan->scanned = 0;
}

// A run goes into the block when a different byte comes, or at 255 bytes:
// up to 3 bytes as they are, 4 or more as 4 bytes and a count. libbz2
// checks for a full block before each byte it takes.
bool Bzip2ScanMore(Bzip2Scan* scan, const char* data, size_t size, size_t* cut) {
  int byte = scan->byte, run = scan->run, filled = scan->filled;
  const int limit = scan->limit;
  size_t i = scan->scanned;
  bool full = false;
  for (; i < size; ++i) {
    if (filled >= limit) {
      full = true;
      break;
    }
    int next = static_cast<unsigned char>(data[i]);
    if (next != byte || run == 255) {
      if (byte < 256) filled += run < 4 ? run : 5;
      byte = next;
      run = 1;
    } else {
      ++run;
    }
  }
  scan->byte = byte;
  scan->run = run;
  scan->filled = filled;
  scan->scanned = i;
  if (full) *cut = i - run;
  return full;
}

bool Bzip2ScanEnd(const Bzip2Scan* scan, size_t* cut) {
  if (scan->filled < scan->limit) return false;
  *cut = scan->scanned - scan->run;
  return true;
}

bool Bzip2Compress(const char* data, size_t size, int block_size, std::string* stream) {
  bz_stream bz;
  memset(&bz, 0, sizeof bz);
  bz.bzalloc = MemoryAlloc;
  bz.bzfree = MemoryFree;
  if (BZ2_bzCompressInit(&bz, block_size, kBzip2Verbosity, kBzip2WorkFactor) != BZ_OK) return false;
  bz.next_in = const_cast<char*>(data);
  bz.avail_in = static_cast<unsigned int>(size);
  stream->resize(size + size / 64 + 1024);
  size_t produced = 0;
  int rc;
  do {
    if (produced == stream->size()) stream->resize(stream->size() * 2);
    bz.next_out = stream->data() + produced;
    bz.avail_out = static_cast<unsigned int>(stream->size() - produced);
    rc = BZ2_bzCompress(&bz, BZ_FINISH);
    produced = stream->size() - bz.avail_out;
  } while (rc == BZ_FINISH_OK);
  BZ2_bzCompressEnd(&bz);
  stream->resize(produced);
  return rc == BZ_STREAM_END;
}

Bzip2MemoryCounts Bzip2Memory() {
  KeptMemory& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  return kept.counts;
}

void Bzip2JoinBegin(Bzip2Join* join, int block_size, std::string* out) {
  join->combined_crc = 0;
  join->pending = 0;
  join->pending_bits = 0;
  out->append("BZh");
  out->push_back(static_cast<char>('0' + block_size));
}

// The block is the bits from the end of the header to the trailer: its
// magic, its CRC, then the rest.
bool Bzip2JoinBlock(Bzip2Join* join, const std::string& stream, std::string* out) {
  if (stream.size() < 4 || stream.compare(0, 3, "BZh") != 0) return false;
  if (Bits(stream, kHeaderBits, 48) != kBlockMagic) return false;
  const uint32_t crc = static_cast<uint32_t>(Bits(stream, kHeaderBits + 48, 32));
  const uint64_t end = BlockEnd(stream, crc);
  if (end == 0) return false;
  PutBytes(join, stream, kHeaderBits / 8, end / 8, out);
  const int tail_bits = static_cast<int>(end % 8);
  if (tail_bits > 0) PutBits(join, static_cast<uint32_t>(Bits(stream, end - tail_bits, tail_bits)), tail_bits, out);
  join->combined_crc = (join->combined_crc << 1 | join->combined_crc >> 31) ^ crc;
  return true;
}

void Bzip2JoinEnd(Bzip2Join* join, std::string* out) {
  PutBits(join, static_cast<uint32_t>(kEndMagic >> 24), 24, out);
  PutBits(join, static_cast<uint32_t>(kEndMagic & 0xffffff), 24, out);
  PutBits(join, join->combined_crc >> 16, 16, out);
  PutBits(join, join->combined_crc & 0xffff, 16, out);
  if (join->pending_bits > 0) PutBits(join, 0, 8 - join->pending_bits, out);
}
