/*
 * Checks how the store keeps two kinds of row in eventos_resumen: a running uptime record per
 * issuer, which is overwritten, and summary snapshots, which are appended. The tests write through
 * store.uptime() and read back through its getter, through rows(), or both. rows() goes to the
 * table with plain SQL, so it also shows extra rows and NULL columns that the getter would not
 * reveal. Positions in its result follow the ids, so the indexes a test uses depend on the order
 * of its writes.
 */
#include <gtest/gtest.h>

#include "models/evento.h"
#include "storage_fixture.h"
#include "utils/errors.h"
#include "utils/json.h"

using namespace nubelia;

namespace {

class StorageUptimeTest : public nubelia::test::StorageTest {
 protected:
  // The rows of eventos_resumen, oldest first, with the columns a test looks at.
  std::vector<Json> rows() {
    auto db = store.database().connect();
    SQLite::Statement q(db,
                        "SELECT id, issuer_nif, kind, accumulated_seconds, last_tick_iso, period_start, period_end, "
                        "event_counts FROM eventos_resumen ORDER BY id");
    std::vector<Json> out;
    while (q.executeStep()) {
      Json r = Json::object();
      for (int i = 0; i < q.getColumnCount(); ++i) r[q.getColumnName(i)] = storage_detail::column_value(q.getColumn(i));
      out.push_back(r);
    }
    return out;
  }

  // The half second in period_end is deliberate input: the snapshot test expects it back as
  // .500000, while the whole-second period_start comes back without a fraction.
  RegistroResumenEventos summary(const std::string& nif, const std::string& reason) {
    return RegistroResumenEventos({.issuer_nif = nif,
                                   .period_start = safe_parse_date("2025-07-01T04:00:00+02:00"),
                                   .period_end = safe_parse_date("2025-07-01T10:00:00.500000+02:00"),
                                   .event_counts = Json{{"SIF_ARRANQUE_NO_VERIFACTU", 1}, {"CAMBIO_CONFIG_OT", 3}},
                                   .reason = reason});
  }
};

}  // namespace

TEST_F(StorageUptimeTest, ColdStartThenUpdatesInPlace) {
  EXPECT_FALSE(store.uptime().get_uptime_bookkeeping("A"));
  store.uptime().upsert_uptime_bookkeeping("A", 120, "2025-07-01T10:00:00+02:00");
  auto first = store.uptime().get_uptime_bookkeeping("A");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->issuer_nif, "A");
  EXPECT_EQ(first->accumulated_seconds, 120);
  EXPECT_EQ(first->last_tick_iso, "2025-07-01T10:00:00+02:00");
  EXPECT_FALSE(first->created_at.empty());
  EXPECT_EQ(rows().at(0)["kind"], "uptime_bookkeeping");

  // The fraction is cut off, not rounded: 21599.7 is stored as 21599, where rounding would give
  // 21600.
  store.uptime().upsert_uptime_bookkeeping("A", 21599.7, "2025-07-01T10:01:00+02:00");
  auto second = store.uptime().get_uptime_bookkeeping("A");
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->accumulated_seconds, 21599);
  EXPECT_EQ(second->last_tick_iso, "2025-07-01T10:01:00+02:00");
  EXPECT_EQ(second->created_at, first->created_at);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  // An uptime row leaves the summary columns NULL, unlike a snapshot without a start, which stores
  // an empty text.
  EXPECT_TRUE(all[0]["period_start"].is_null() && all[0]["period_end"].is_null() && all[0]["event_counts"].is_null());

  // NaN has no whole number of seconds to store, so the write must be refused.
  EXPECT_THROW(store.uptime().upsert_uptime_bookkeeping("A", std::nan(""), "x"), InvalidValueError);
}

TEST_F(StorageUptimeTest, IssuersAndRowKindsStayApart) {
  // The snapshot comes first so that issuer A already has a row; the lookup must still find no
  // uptime record, which shows that it selects by kind as well as by issuer.
  store.uptime().save_summary_snapshot(summary("A", "periodic_6h"));
  EXPECT_FALSE(store.uptime().get_uptime_bookkeeping("A"));
  store.uptime().upsert_uptime_bookkeeping("A", 10, "ta");
  store.uptime().upsert_uptime_bookkeeping("B", 20, "tb");
  store.uptime().upsert_uptime_bookkeeping("A", 11, "ta2");
  EXPECT_EQ(store.uptime().get_uptime_bookkeeping("A")->accumulated_seconds, 11);
  EXPECT_EQ(store.uptime().get_uptime_bookkeeping("B")->accumulated_seconds, 20);
  // One snapshot, one uptime row for A and one for B; the second write for A added nothing.
  EXPECT_EQ(rows().size(), 3u);

  // A second uptime row of A (as two concurrent first ticks could once leave): the newest
  // one is A's, and only it changes.
  {
    auto db = store.database().connect();
    db.exec(
        "INSERT INTO eventos_resumen (issuer_nif, kind, accumulated_seconds, last_tick_iso) "
        "VALUES ('A', 'uptime_bookkeeping', 500, 'newer')");
  }
  EXPECT_EQ(store.uptime().get_uptime_bookkeeping("A")->accumulated_seconds, 500);
  store.uptime().upsert_uptime_bookkeeping("A", 600, "newest");
  auto all = rows();
  ASSERT_EQ(all.size(), 4u);
  // By id the rows are the snapshot, A's first uptime row, B's row and A's inserted row, so index
  // 1 must keep 11 while index 3 takes the 600.
  EXPECT_EQ(all[1]["accumulated_seconds"], 11);
  EXPECT_EQ(all[3]["accumulated_seconds"], 600);
  EXPECT_EQ(all[3]["last_tick_iso"], "newest");
}

TEST_F(StorageUptimeTest, SummarySnapshots) {
  const std::int64_t first = store.uptime().save_summary_snapshot(summary("A", "shutdown"));
  RegistroResumenEventos open = summary("A", "cierre_no_registrado");
  // A missing start is stored as '' and empty counts as the text {}, neither of them as NULL.
  open.period_start.reset();
  open.event_counts = Json::object();
  const std::int64_t second = store.uptime().save_summary_snapshot(open);
  RegistroResumenEventos no_reason = summary("A", "");
  no_reason.reason.reset();
  const std::int64_t third = store.uptime().save_summary_snapshot(no_reason);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  // The whole row is compared, so the columns a snapshot does not use are pinned too: 0 seconds
  // and an empty tick. The counts keep the order in which they were given.
  EXPECT_EQ(all[0], (Json{{"id", first},
                          {"issuer_nif", "A"},
                          {"kind", "summary_shutdown"},
                          {"accumulated_seconds", 0},
                          {"last_tick_iso", ""},
                          {"period_start", "2025-07-01T04:00:00+02:00"},
                          {"period_end", "2025-07-01T10:00:00.500000+02:00"},
                          {"event_counts", R"({"SIF_ARRANQUE_NO_VERIFACTU": 1, "CAMBIO_CONFIG_OT": 3})"}}));
  EXPECT_EQ(all[1]["kind"], "summary_cierre_no_registrado");
  EXPECT_EQ(all[1]["period_start"], "");
  EXPECT_EQ(all[1]["event_counts"], "{}");
  // The kind is the prefix summary_ followed by the reason, so a snapshot without a reason keeps
  // the bare prefix.
  EXPECT_EQ(all[2]["kind"], "summary_");
}
