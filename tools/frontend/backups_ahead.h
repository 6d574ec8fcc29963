// kelvane compresses the run's backup archives while the product still
// runs, into temporaries beside the archives, named as a writer names the
// temporary of the file it replaces. The archives the plan names are
// recorded in the transaction (and their folders made, recorded) before
// kelvane begins, so that a rollback or recovery after any end of the run
// clears those temporaries with the rest.
#pragma once

#include <string>

#include "common/run_transaction.h"
#include "driver/plan.h"

// False with *error set; the transaction must then be rolled back.
bool RecordPlannedArchives(RunTransaction* run, const InstallPlan& plan, std::string* error);
