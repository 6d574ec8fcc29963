// The hive writer. A save to a path goes to a temporary file beside it that
// replaces the old file only once all of it is on disk, so a failed save
// leaves the previous file as it was.
#include <cstdio>
#include <cstring>

#include "hive/hive.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"

namespace {

struct HiveWriter {
  FILE* file;
  bool failed;
  size_t used;
  char buffer[32 * 1024];
};

void WriterFlush(HiveWriter* writer) {
  if (writer->failed || writer->used == 0) return;
  if (Plat().FileWrite(writer->buffer, writer->used, writer->file) != writer->used) writer->failed = true;
  writer->used = 0;
}

void WriterPut(HiveWriter* writer, const char* text, size_t length) {
  while (length > 0 && !writer->failed) {
    size_t room = sizeof writer->buffer - writer->used;
    size_t n = length < room ? length : room;
    memcpy(writer->buffer + writer->used, text, n);
    writer->used += n;
    text += n;
    length -= n;
    if (writer->used == sizeof writer->buffer) WriterFlush(writer);
  }
}

void WriterPutText(HiveWriter* writer, const char* text) { WriterPut(writer, text, strlen(text)); }

void WriterPutDots(HiveWriter* writer, int depth) {
  static const char kDots[] = "................................";
  while (depth > 0) {
    int n = depth < static_cast<int>(sizeof kDots - 1) ? depth : static_cast<int>(sizeof kDots - 1);
    WriterPut(writer, kDots, n);
    depth -= n;
  }
}

void WriteChildren(HiveWriter* writer, HiveSection section, int depth) {
  HiveIter iter;
  HiveIterBegin(&iter, section);
  while (HiveNode* node = HiveIterNext(&iter)) {
    if (writer->failed) break;
    WriterPutDots(writer, depth);
    WriterPutText(writer, node->name);
    if (node->kind == HiveKindSection) {
      WriterPut(writer, "\n", 1);
      WriteChildren(writer, node->children, depth + 1);
    } else {
      WriterPut(writer, "=", 1);
      WriterPutText(writer, node->kind == HiveKindValue ? node->value : "");
      WriterPut(writer, "\n", 1);
    }
  }
  HiveIterEnd(&iter);
}

// Writes the whole hive; false when a write failed.
bool WriteHive(Hive hive, FILE* file) {
  HiveWriter writer;
  writer.file = file;
  writer.failed = false;
  writer.used = 0;
  if (hive) WriteChildren(&writer, hive, 0);
  WriterFlush(&writer);
  return !writer.failed;
}

}  // namespace

int HiveSave(Hive hive, const char* path) {
  if (!path) return WriteHive(hive, stdout) ? 0 : -1;

  AtomicFile atomic;
  if (!AtomicFileBegin(&atomic, path, "w")) return -1;
  if (!WriteHive(hive, atomic.file)) {
    AtomicFileAbort(&atomic);
    return -1;
  }
  return AtomicFileCommit(&atomic) == 0 ? 0 : -1;
}
