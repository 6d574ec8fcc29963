// The header's table is the document's.
#include "common/exit_codes.h"

#include <gtest/gtest.h>

#include "support/exit_code_table.h"

namespace {

TEST(ExitCodeTableTest, TheDocumentsTableIsTheHeaders) { ExpectDocumentedClasses(); }

}  // namespace
