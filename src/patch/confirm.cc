#include "patch/confirm.h"

#include "dialogue/dialogue.h"
#include "log/log.h"
#include "platform/platform.h"

bool OutputsIntact() {
  int dialogue = FrontEndWriteError();
  int log = LogWriteError();
  // Said once: the run's later checks find the same failure.
  static int said_dialogue = 0, said_log = 0;
  if (dialogue == said_dialogue && log == said_log) return !dialogue && !log;
  said_dialogue = dialogue;
  said_log = log;
  if (dialogue) LogMessage(kLogCannotWriteFrontEnd, Plat().ErrorText(dialogue).c_str());
  if (log) FrontEndMessage("Cannot write the diagnostic log: %s. The installation cannot go on.\n",
                           Plat().ErrorText(log).c_str());
  return !dialogue && !log;
}

// Going on after a SYNC that was not answered would record revisions whose
// files are missing.
bool ExtractionsConfirmed() {
  if (!OutputsIntact()) return false;
  if (FrontEndSync()) return true;
  LogMessage("The front end closed the dialogue before confirming the extractions.\n");
  return false;
}

bool JournalConfirmed(const char* path) {
  FrontEndJournal(path);
  if (!OutputsIntact()) return false;
  if (FrontEndSync()) return true;
  LogMessage("The front end closed the dialogue before confirming the journal of %s.\n", path);
  return false;
}
