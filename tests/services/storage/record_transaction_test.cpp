// The record's transaction as the writes that belong with a record get it: only inside the
// record's write transaction, after its insert.
#include "services/storage/record_transaction.h"

#include <gtest/gtest.h>

#include <string>

#include "storage_fixture.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

class RecordTransactionDeathTest : public StorageTest {};

TEST_F(RecordTransactionDeathTest, AStepRunsOnlyInsideItsRecordsWriteTransaction) {
#if !defined(NDEBUG) || defined(NUBELIA_ASSERTS)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* begin;  // what the connection runs before the step; empty: nothing
    std::int64_t record_id;
    const char* why;  // the broken invariant's text; empty: the step may run
  };
  const Case cases[] = {
      {"outside any transaction", "", 1, "inside its record's write transaction"},
      {"in a read transaction", "BEGIN; SELECT count(*) FROM invoices", 1, "inside its record's write transaction"},
      {"before the record's insert", "BEGIN IMMEDIATE", 0, "follows the record's insert"},
      {"in the write transaction", "BEGIN IMMEDIATE", 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = store.database().connect();
    if (*c.begin) db.exec(c.begin);
    if (*c.why) {
      EXPECT_DEATH(RecordTransaction(db, c.record_id), std::string("invariant broken: .*") + c.why);
    } else {
      const RecordTransaction tx(db, c.record_id);
      EXPECT_EQ(tx.record_id(), c.record_id);
    }
  }
#else
  GTEST_SKIP() << "invariants are not checked in this build";
#endif
}

}  // namespace
