/*
 * Appends a removal's steps to a JsonWriter that the caller owns, so the caller decides where in
 * its document they stand. A step's scripts go through the same array function that callers can
 * use by themselves, which keeps both in one shape.
 */
#include "common/removal_json.h"

#include "platform/path.h"

namespace {

// An empty list still writes its key, with an empty array.
void Names(JsonWriter* w, const char* key, const std::vector<RemovalFile>& files) {
  JsonKey(w, key);
  JsonBeginArray(w);
  for (const RemovalFile& file : files) JsonString(w, file.name);
  JsonEndArray(w);
}

}  // namespace

void RemovalScriptsJson(JsonWriter* w, const std::vector<const std::vector<RemovalScript>*>& lists) {
  JsonBeginArray(w);
  for (const std::vector<RemovalScript>* list : lists)
    for (const RemovalScript& script : *list) {
      JsonBeginObject(w);
      JsonMemberString(w, "component", script.component);
      JsonMemberString(w, "kind", script.kind);
      JsonMemberString(w, "entry", script.entry);
      JsonMemberString(w, "command", script.command);
      JsonEndObject(w);
    }
  JsonEndArray(w);
}

void RemovalStepJson(JsonWriter* w, const RemovalStep& step) {
  JsonBeginObject(w);
  JsonMemberString(w, "component", step.component);
  JsonMemberInt(w, "from", step.from_revision);
  JsonMemberInt(w, "to", step.to_revision);
  JsonMemberStringOrNull(w, "archive", PathToHost(step.archive));
  Names(w, "restore", step.restore);
  Names(w, "delete", step.remove);
  JsonKey(w, "scripts");
  // Both lists become one flat array: one pre_uninstall and two uninstall scripts give three
  // objects, in that order.
  RemovalScriptsJson(w, {&step.pre_uninstall, &step.uninstall});
  JsonEndObject(w);
}
