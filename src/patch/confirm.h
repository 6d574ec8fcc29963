// What the run may take as done by the front end: every line out, and each
// request confirmed at a SYNC. The patch's steps go no further than this
// vouches for.
#pragma once

// Whether every line to the front end and to the log went out. A line that
// did not may have been a request the front end never carried out, or the
// account of what the run did: the run goes no further than it can vouch
// for. False says so (in the log, or to the front end when the log failed).
bool OutputsIntact();
// Announces that path is about to be created or replaced (JOURNAL) and
// waits for the front end to have kept it. False, with a log line, when the
// front end closed the dialogue instead: nothing may then be written there.
bool JournalConfirmed(const char* path);
// The front end confirmed the extractions asked for so far (a SYNC), as
// OutputsIntact vouches. False, with a log line, when it closed the
// dialogue instead: it cannot have extracted them.
bool ExtractionsConfirmed();
