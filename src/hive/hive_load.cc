// The hive reader: one pass over the text with a line count, the depth of
// the last section line and a parent section per depth.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hive/hive.h"
#include "hive/hive_reader.h"
#include "platform/platform.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kPieceMax = 1022;
constexpr size_t kPieceMaxBytes = kPieceMax;
// Parent slots for depths 0 to 127; a section can thus open at depth 126 at
// most, and one at 127 or deeper is a depth error.
constexpr int kParentSlots = 128;
// Nesting of includes (the file that HiveLoad opens is level 0). A deeper
// include is skipped like a file that cannot be opened, so a file that
// includes itself cannot recurse for ever.
constexpr int kIncludeDepthMax = 16;
// Included files one reading opens at most. Neither bound above stops a file
// from being read again under another spelling ("./a", ".//a") or through
// another file, and each such include multiplies the reads: sixteen lines
// would keep a reading going for ever. Later includes are skipped too.
constexpr int kIncludeFilesMax = 256;

// The files being read, outermost first, so that an include of a file that
// is already being read (spelled the same way) is skipped too; without that a
// file that includes itself twice would be read 2^16 times.
struct IncludeChain {
  const char* paths[kIncludeDepthMax + 1];
  int count;
  bool follow = true;  // false: include lines are only counted
  int skipped = 0;
  int opened;  // included files opened so far
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes that may be read past the end of a piece, so that a scan can look
// at 16 bytes at a time; the buffers are zeroed so those bytes are defined.
constexpr size_t kScanPad = 16;

// The first '=' or backslash in [at, end), or end. Reads up to kScanPad - 1
// bytes past end.
const char* FindSplitChar(const char* at, const char* end) {
#if defined(__SSE2__)
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; at < end; at += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, equals), _mm_cmpeq_epi8(bytes, backslash))));
    if (mask) {
      const char* found = at + __builtin_ctz(mask);
      return found < end ? found : end;
    }
  }
  return end;
#else
  while (at < end && *at != '=' && *at != '\\') ++at;
  return at;
#endif
}

// Hands out the input in pieces as fgets with a buffer of kPieceMax + 1
// bytes would: at most kPieceMax characters, each ending after a line feed
// or at that limit. A file is read in large blocks, which costs far less
// than a call per line; standard input is read line by line, so that
// nothing after the last line read is taken from it.
constexpr size_t kReadBlock = 64 * 1024;

struct PieceReader {
  FILE* file;
  char* buffer;  // kReadBlock bytes; null: line by line
  size_t start;  // the unread bytes of the buffer
  size_t end;
  bool at_end;  // the file has given all it will (its end, or an error)
  bool has_nul;  // the buffer holds a NUL, so pieces must be measured
  char line[kPieceMax + 1 + kScanPad];  // the piece of a line-by-line read
};

// Gives the next piece where it lies (in the read buffer, or in the
// reader's line for standard input) until the next call; length is what
// precedes the first NUL. False at the end of the input and on a read error
// (a piece cut short by the error is dropped, as fgets drops it).
bool NextPiece(PieceReader* reader, const char** piece_at, size_t* length) {
  if (!reader->buffer) {
    if (!Plat().FileGets(reader->line, kPieceMax + 1, reader->file)) return false;
    *piece_at = reader->line;
    *length = strlen(reader->line);
    return true;
  }
  size_t piece;
  for (;;) {
    const char* at = reader->buffer + reader->start;
    size_t available = reader->end - reader->start;
    size_t window = available < kPieceMaxBytes ? available : kPieceMaxBytes;
    const void* feed = memchr(at, '\n', window);
    if (feed) {
      piece = static_cast<size_t>(static_cast<const char*>(feed) - at) + 1;
      break;
    }
    if (window == kPieceMaxBytes) {
      piece = window;
      break;
    }
    if (reader->at_end) {
      if (available == 0 || Plat().FileError(reader->file)) return false;
      piece = available;
      break;
    }
    memmove(reader->buffer, at, available);
    reader->start = 0;
    reader->end = available;
    size_t want = kReadBlock - available;
    size_t got = Plat().FileRead(reader->buffer + available, want, reader->file);
    reader->end += got;
    if (got < want) reader->at_end = true;
    reader->has_nul = memchr(reader->buffer, '\0', reader->end) != nullptr;
  }
  const char* at = reader->buffer + reader->start;
  reader->start += piece;
  *piece_at = at;
  *length = reader->has_nul ? strnlen(at, piece) : piece;
  return true;
}

// base_depth is the depth at which base's children stand in the tree: 0 for
// the file that HiveLoad opens, more for an included one, whose sections
// count toward the same limit.
int ReadHive(Hive hive, HiveSection base, int base_depth, FILE* file, IncludeChain* chain);
int ReadPieces(Hive hive, HiveSection base, int base_depth, PieceReader* reader, IncludeChain* chain);

void ReadInclude(Hive hive, HiveSection base, int base_depth, const char* path, IncludeChain* chain) {
  if (chain->count > kIncludeDepthMax || chain->opened >= kIncludeFilesMax) return;
  for (int i = 0; i < chain->count; ++i)
    if (chain->paths[i] && strcmp(chain->paths[i], path) == 0) return;
  FILE* file = Plat().FileOpen(path, "r");
  if (!file) return;
  ++chain->opened;
  chain->paths[chain->count++] = path;
  ReadHive(hive, base, base_depth, file, chain);
  --chain->count;
  Plat().FileClose(file);
}

// 0 at the end of the input; otherwise the number of the line at which
// reading stopped: a depth error, or a line that could not be read.
int ReadHive(Hive hive, HiveSection base, int base_depth, FILE* file, IncludeChain* chain) {
  PieceReader reader;
  reader.file = file;
  reader.buffer = file == stdin ? nullptr : static_cast<char*>(calloc(kReadBlock + kScanPad, 1));
  reader.start = reader.end = 0;
  reader.at_end = false;
  reader.has_nul = false;
  if (!reader.buffer) memset(reader.line, 0, sizeof reader.line);
  int result = ReadPieces(hive, base, base_depth, &reader, chain);
  free(reader.buffer);
  return result;
}

// One piece split where it lies: the dots before the name, the name, and
// the value behind the first unescaped '=' (null on a section line).
struct PieceLine {
  int depth;
  const char* name;
  size_t name_length;
  const char* value;
  size_t value_length;
};

// Drops a trailing line feed, and a carriage return before it.
size_t LengthWithoutLineEnd(const char* line, size_t length) {
  if (length > 0 && line[length - 1] == '\n') {
    --length;
    if (length > 0 && line[length - 1] == '\r') --length;
  }
  return length;
}

// Counts the leading dots; blanks after a dot are skipped before the next
// dot is looked for. Returns where the name begins.
const char* SkipDepth(const char* p, const char* end, int* depth) {
  int dots = 0;
  if (p < end && *p == '.') {
    for (; p < end; ++p) {
      if (*p == '.')
        ++dots;
      else if (!IsBlank(*p))
        break;
    }
  }
  while (p < end && IsBlank(*p)) ++p;
  *depth = dots;
  return p;
}

// Splits at the first '=' that no backslash escapes; the name loses the
// blanks before the '='. Without one the whole rest is the name.
void SplitNameValue(const char* name, const char* end, PieceLine* out) {
  const char* name_end = end;
  out->value = nullptr;
  out->value_length = 0;
  for (const char* q = FindSplitChar(name, end); q < end; q = FindSplitChar(q, end)) {
    if (*q == '\\') {
      q += q + 2 <= end ? 2 : 1;
      continue;
    }
    out->value = q + 1;
    while (q > name && IsBlank(q[-1])) --q;
    name_end = q;
    break;
  }
  out->name = name;
  out->name_length = static_cast<size_t>(name_end - name);
}

// Leading blanks go; one pair of quotes around the value goes, and a lone
// opening quote too.
void TrimValue(const char* end, PieceLine* out) {
  const char* value = out->value;
  while (value < end && IsBlank(*value)) ++value;
  size_t value_length = static_cast<size_t>(end - value);
  if (value_length > 0 && *value == '"') {
    ++value;
    --value_length;
    if (value_length > 0 && value[value_length - 1] == '"') --value_length;
  }
  out->value = value;
  out->value_length = value_length;
}

void ParseLine(const char* piece, size_t length, PieceLine* out) {
  const char* end = piece + LengthWithoutLineEnd(piece, length);
  const char* name = SkipDepth(piece, end, &out->depth);
  SplitNameValue(name, end, out);
  if (out->value) TrimValue(end, out);
}

bool IsInclude(const PieceLine& line) { return line.name_length >= 8 && memcmp(line.name, "#include", 8) == 0; }

// The path is what follows "#include" and blanks, up to the name's end.
void ReadIncludeLine(Hive hive, HiveSection parent, int parent_depth, const PieceLine& line, IncludeChain* chain) {
  if (!chain->follow) {
    ++chain->skipped;
    return;
  }
  const char* name_end = line.name + line.name_length;
  const char* at = line.name + 8;
  while (at < name_end && IsBlank(*at)) ++at;
  char path[kPieceMax + 1];
  size_t path_length = static_cast<size_t>(name_end - at);
  memcpy(path, at, path_length);
  path[path_length] = '\0';
  ReadInclude(hive, parent, parent_depth, path, chain);
}

int ReadPieces(Hive hive, HiveSection base, int base_depth, PieceReader* reader, IncludeChain* chain) {
  HiveSection parents[kParentSlots] = {};
  parents[0] = base;
  int last_section_depth = -1;
  int line_count = 0;
  const char* piece;
  size_t length;

  while (NextPiece(reader, &piece, &length)) {
    ++line_count;
    PieceLine line;
    ParseLine(piece, length, &line);
    if (line.depth > last_section_depth + 1) return line_count;
    if (line.name_length == 0) continue;
    // Under a section line that a value blocked there is no parent: its
    // lines are dropped rather than put somewhere else.
    HiveSection parent = parents[line.depth];
    if (IsInclude(line)) {
      if (parent) ReadIncludeLine(hive, parent, base_depth + line.depth, line, chain);
      continue;
    }
    if (line.value) {
      if (parent) HiveReadValue(hive, parent, line.name, line.name_length, line.value, line.value_length);
      continue;
    }
    // Without the base depth, a file included deep enough would open
    // sections that a saved hive could not be read back with.
    if (base_depth + line.depth + 1 >= kParentSlots) return line_count;
    parents[line.depth + 1] = parent ? HiveReadSection(hive, parent, line.name, line.name_length) : nullptr;
    last_section_depth = line.depth;
  }
  return Plat().FileError(reader->file) ? line_count + 1 : 0;
}

}  // namespace

int HiveLoad(Hive hive, const char* path) {
  if (!hive) return -1;
  FILE* file = path ? Plat().FileOpen(path, "r") : stdin;
  if (!file) return -1;
  IncludeChain chain;
  chain.paths[0] = path;
  chain.count = 1;
  chain.opened = 0;
  int result = ReadHive(hive, hive, 0, file, &chain);
  if (path) Plat().FileClose(file);
  return result;
}

int HiveLoadWithoutIncludes(Hive hive, const char* path, int* includes_skipped) {
  *includes_skipped = 0;
  if (!hive || !path) return -1;
  FILE* file = Plat().FileOpen(path, "r");
  if (!file) return -1;
  IncludeChain chain;
  chain.paths[0] = path;
  chain.count = 1;
  chain.opened = 0;
  chain.follow = false;
  int result = ReadHive(hive, hive, 0, file, &chain);
  Plat().FileClose(file);
  *includes_skipped = chain.skipped;
  return result;
}
