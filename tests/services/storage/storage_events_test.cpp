/*
 * Checks how events are appended, listed, counted and verified as one chain per issuer. A chain
 * grows by reading the issuer's tail, linking the new event to it and saving, so events have to be
 * appended one at a time. Two orders are kept apart: tails and link checks follow the order of
 * appending, while listings and date filters compare the time stamps as text. Broken links, NULLs
 * and unreadable JSON are written into the table by direct SQL, and the store is then asked to
 * read them.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Transaction.h>

#include <cmath>

#include "models/evento.h"
#include "storage_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using nubelia::test::fake_hash;

namespace {

// Builds events, saves linked runs of them, and reads or overwrites single stored cells without
// going through the store.
class StorageEventsTest : public nubelia::test::StorageTest {
 protected:
  // An event of `nif` stamped with the given Madrid time stamp text.
  RegistroEvento event(const std::string& nif, const std::string& label, const std::string& previous,
                       const std::string& stamp, const std::string& type = "SIF_ARRANQUE_NO_VERIFACTU") {
    // The hash comes from the label alone, not from the event's content, so two events with the
    // same label have the same hash whatever else differs. An empty previous hash is what marks an
    // event as the first record.
    return RegistroEvento({.event_type = type,
                           .event_detail = Json{{"label", label}},
                           .issuer_nif = nif,
                           .hash_value = fake_hash(label),
                           .previous_hash = previous,
                           .is_first_record = previous.empty(),
                           .generation_timestamp = safe_parse_date(stamp)});
  }

  // Appends events of `nif` linked one to the next; returns their ids.
  std::vector<std::int64_t> append_chain(const std::string& nif, const std::vector<std::string>& stamps) {
    std::vector<std::int64_t> ids;
    for (const auto& stamp : stamps) {
      // The tail is read anew on each pass because the event saved in the pass before is the one
      // to link to.
      auto [previous, previous_id] = store.events().get_last_event_hash(nif);
      // The position in the label keeps hashes distinct when a stamp repeats within one call. It
      // starts at 0 again on the next call, so a second run for the same issuer must not use the
      // same stamp at the same position.
      RegistroEvento ev = event(nif, nif + stamp + std::to_string(ids.size()), previous, stamp);
      // The id is kept as text, and an empty text means there is no earlier event.
      ev.previous_event_id = previous_id ? std::to_string(*previous_id) : "";
      ids.push_back(store.events().save_event(ev));
    }
    return ids;
  }

  // The column name is joined into the SQL, as names cannot be bound; only the id is a parameter.
  Json event_column(std::int64_t id, const std::string& name) {
    auto db = store.database().connect();
    SQLite::Statement q(db, "SELECT " + name + " FROM eventos WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return "<no row>";
    return storage_detail::column_value(q.getColumn(0));
  }

  // Changes one cell and nothing else, so hashes and links of the neighbouring rows stay as saved.
  // A null value writes a real NULL.
  void set_event_column(std::int64_t id, const std::string& name, const Json& value) {
    auto db = store.database().connect();
    SQLite::Statement q(db, "UPDATE eventos SET " + name + " = ? WHERE id = ?");
    storage_detail::bind_value(q, 1, value);
    q.bind(2, id);
    q.exec();
  }

  std::vector<std::int64_t> ids_of(const std::vector<StoredEvent>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

}  // namespace

TEST_F(StorageEventsTest, EmptyTable) {
  auto [hash, id] = store.events().get_last_event_hash("B12345678");
  EXPECT_EQ(hash, "");
  EXPECT_FALSE(id);
  EXPECT_FALSE(store.events().get_last_event_row());
  EXPECT_TRUE(store.events().get_events().empty());
  EXPECT_EQ(store.events().count_events(), 0);
  // A chain without events counts as whole, with or without an issuer.
  EXPECT_TRUE(store.events().verify_event_chain());
  EXPECT_TRUE(store.events().verify_event_chain("B12345678"));
}

TEST_F(StorageEventsTest, SavedRowReadsBackWithEveryColumn) {
  // Neither the previous hash nor the id 7 belongs to a stored row, yet the save succeeds: links
  // are checked by verify_event_chain, not when saving.
  RegistroEvento ev({.event_type = "CAMBIO_CONFIG_OT",
                     .event_detail = Json{{"context", "Año fiscal"}, {"count", 2}, {"rate", 1.5}},
                     .issuer_nif = "B12345678",
                     .hash_value = fake_hash("one"),
                     .previous_hash = fake_hash("zero"),
                     .previous_event_id = "7",
                     .is_first_record = false,
                     .generation_timestamp = safe_parse_date("2025-07-01T10:15:00.250000+02:00")});
  const std::int64_t id = store.events().save_event(ev, "<signed/>");

  // Stored JSON keeps non-ASCII characters as they are, with blanks after separators.
  EXPECT_EQ(event_column(id, "event_detail"), R"({"context": "Año fiscal", "count": 2, "rate": 1.5})");
  // Parsed before comparing, so the blanks in the stored text do not matter here.
  EXPECT_EQ(Json::parse(event_column(id, "system_info").get<std::string>()), SystemInfo{}.to_dict());

  auto stored = store.events().get_last_event_row("B12345678");
  ASSERT_TRUE(stored);
  const std::optional<Json> row = stored->to_dict();
  std::vector<std::string> keys;
  for (auto& [k, v] : row->items()) keys.push_back(k);
  // Both the names and their order are compared, so a new or moved column in to_dict has to be
  // changed here too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "issuer_nif", "event_type", "event_detail", "hash_value", "previous_hash",
                                      "previous_event_id", "is_first_record", "generation_timestamp", "timezone_offset",
                                      "system_info", "signed_xml", "created_at"}));
  EXPECT_EQ((*row)["id"], id);
  EXPECT_EQ((*row)["event_type"], "CAMBIO_CONFIG_OT");
  EXPECT_EQ((*row)["event_detail"], ev.event_detail);
  EXPECT_EQ((*row)["hash_value"], fake_hash("one"));
  EXPECT_EQ((*row)["previous_hash"], fake_hash("zero"));
  EXPECT_EQ((*row)["previous_event_id"], "7");
  EXPECT_EQ((*row)["is_first_record"], false);
  EXPECT_EQ((*row)["generation_timestamp"], "2025-07-01T10:15:00.250000+02:00");
  // Only the hours of the offset are kept, as two digits without a sign.
  EXPECT_EQ((*row)["timezone_offset"], "02");
  EXPECT_EQ((*row)["system_info"], SystemInfo{}.to_dict());
  EXPECT_EQ((*row)["signed_xml"], "<signed/>");
  EXPECT_FALSE((*row)["created_at"].get<std::string>().empty());

  // A winter stamp gives "01"; a record stripped of stamp and identity stores empty texts.
  RegistroEvento bare = event("B12345678", "two", fake_hash("one"), "2025-01-10T09:00:00+01:00");
  const std::int64_t winter = store.events().save_event(bare);
  EXPECT_GT(winter, id);
  EXPECT_EQ(event_column(winter, "timezone_offset"), "01");
  // The event is saved a second time below, and it needs a new hash because a repeated one is
  // refused.
  bare.hash_value = fake_hash("three");
  bare.generation_timestamp.reset();
  bare.system_info.reset();
  bare.event_detail = nullptr;
  const std::int64_t stripped = store.events().save_event(bare);
  EXPECT_EQ(event_column(stripped, "generation_timestamp"), "");
  EXPECT_EQ(event_column(stripped, "timezone_offset"), "");
  // A missing identity and a null detail are stored as an empty object, while the missing stamp
  // and offset become empty text.
  EXPECT_EQ(event_column(stripped, "system_info"), "{}");
  EXPECT_EQ(event_column(stripped, "event_detail"), "{}");
  EXPECT_EQ(event_column(stripped, "signed_xml"), "");
}

TEST_F(StorageEventsTest, RefusedRowsStoreNothing) {
  store.events().save_event(event("A", "one", "", "2025-01-10T09:00:00+01:00"));
  // The label one gives the same hash again, and the later stamp does not help.
  EXPECT_ANY_THROW(store.events().save_event(event("A", "one", "", "2025-01-10T09:00:01+01:00")));
  RegistroEvento unencodable = event("A", "two", "", "2025-01-10T09:00:01+01:00");
  // JSON has no way to write NaN, so encoding the detail fails; the count below shows that no
  // partial row is left.
  unencodable.event_detail["x"] = std::nan("");
  EXPECT_ANY_THROW(store.events().save_event(unencodable));
  EXPECT_EQ(store.events().count_events(), 1);
}

TEST_F(StorageEventsTest, TailsArePerIssuerAndFollowAppending) {
  auto a = append_chain("A", {"2025-07-01T10:00:00+02:00", "2025-07-01T11:00:00+02:00"});
  EXPECT_EQ(store.events().get_last_event_hash("B"), EventChainTail{});
  auto [hash, id] = store.events().get_last_event_hash("A");
  EXPECT_EQ(id, a[1]);
  EXPECT_EQ(hash, event_column(a[1], "hash_value"));
  // Without an issuer the tail is the last event appended in the whole table, here also A's.
  EXPECT_EQ(store.events().get_last_event_hash().id, a[1]);

  // The clock went back (or the autumn hour repeats): the next event still links to the
  // one appended last, and the chain stays whole.
  auto later = append_chain("A", {"2025-07-01T10:30:00+02:00"});
  EXPECT_EQ(event_column(later[0], "previous_hash"), event_column(a[1], "hash_value"));
  EXPECT_EQ(store.events().get_last_event_hash("A").id, later[0]);
  // Hash and full row must agree on which event is last, since 10:30 was appended after 11:00 and
  // a lookup by stamp would return the other one.
  EXPECT_EQ(store.events().get_last_event_row("A")->id, later[0]);
  EXPECT_TRUE(store.events().verify_event_chain("A"));
  // Listings still run by time stamp text.
  EXPECT_EQ(ids_of(store.events().get_events("A")), (std::vector<std::int64_t>{a[1], later[0], a[0]}));
}

TEST_F(StorageEventsTest, ListingOrderByStampTextThenId) {
  // The texts first differ after the seconds, where a plus sign (0x2B) is lower than a full stop
  // (0x2E). Listings run from high to low, so the stamp with the fraction is on top although it
  // was saved first.
  auto ids =
      append_chain("A", {"2025-07-01T10:15:00.000001+02:00", "2025-07-01T10:15:00+02:00", "2025-07-01T10:15:00+02:00"});
  // The stamp without fraction sorts first; equal stamps put the higher id first.
  EXPECT_EQ(ids_of(store.events().get_events("A")), (std::vector<std::int64_t>{ids[0], ids[2], ids[1]}));
  // The limit cuts after sorting, so 1 returns the top of the listing and not the first row saved.
  EXPECT_EQ(ids_of(store.events().get_events("A", "", "", "", 1)), (std::vector<std::int64_t>{ids[0]}));
}

TEST_F(StorageEventsTest, FiltersCompareStampsAsText) {
  auto a = append_chain("A", {"2025-01-30T12:00:00+01:00", "2025-01-31T00:00:00+01:00",
                              "2025-01-31T23:59:59.500000+01:00", "2025-02-01T08:00:00+01:00"});
  auto b = append_chain("B", {"2025-01-31T10:00:00+01:00"});
  store.events().save_event(
      event("B", "shut", event_column(b[0], "hash_value"), "2025-01-31T11:00:00+01:00", "SIF_APAGADO"));

  struct Case {
    std::string nif, type, from, to;
    std::int64_t expected;
  };
  // Both bounds are inclusive and compared character by character. In the eighth case, from the
  // bare date up to 23:59:59.500000+01:00, A contributes its 00:00:00 and 23:59:59.5 stamps and B
  // both of its own, which makes 4. Empty filters do not restrict anything.
  const std::vector<Case> cases = {
      {"", "", "", "", 6},
      {"A", "", "", "", 4},
      {"", "SIF_APAGADO", "", "", 1},
      {"", "SIF_ARRANQUE_NO_VERIFACTU", "", "", 5},
      {"A", "", "", "2025-01-31", 1},  // a bare date sorts before every stamp of that day
      {"A", "", "2025-01-31", "", 3},
      {"A", "", "", "2025-01-31T23:59:59", 2},  // the half second later stays out
      {"", "", "2025-01-31", "2025-01-31T23:59:59.500000+01:00", 4},
      {"B", "SIF_APAGADO", "2025-01-31", "2025-02-01", 1},
      {"C", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nif + "|" + c.type + "|" + c.from + "|" + c.to);
    EXPECT_EQ(store.events().count_events(c.nif, c.type, c.from, c.to), c.expected);
    // The limit lies far above the six rows, so listing and count can differ only if their filters
    // do.
    EXPECT_EQ(store.events().get_events(c.nif, c.type, c.from, c.to, 100000).size(), static_cast<size_t>(c.expected));
  }
}

TEST_F(StorageEventsTest, LimitsBelowOneMeanFiveHundred) {
  {
    // The inner block closes this connection before the store reads. A single transaction spares a
    // commit for each of the 502 rows.
    auto db = store.database().connect();
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO eventos (issuer_nif, event_type, hash_value, generation_timestamp) "
                        "VALUES ('A', 'SIF_APAGADO', ?, '2025-01-01T00:00:00+01:00')");
    // 502 is two more than the default limit, enough to tell a listing cut at 500 from a full one.
    for (int i = 0; i < 502; ++i) {
      q.bind(1, "H" + std::to_string(i));
      q.exec();
      // A statement that has run must be reset before it can be bound and run again.
      q.reset();
    }
    // Without the commit the transaction would roll back when it goes out of scope and leave the
    // table empty.
    tx.commit();
  }
  for (std::int64_t limit : {0, -3, 500}) EXPECT_EQ(store.events().get_events("A", "", "", "", limit).size(), 500u);
  EXPECT_EQ(store.events().get_events().size(), 500u);
  // 500 is only the default, not a ceiling: a larger limit returns all the rows.
  EXPECT_EQ(store.events().get_events("", "", "", "", 10000).size(), 502u);
  EXPECT_EQ(store.events().get_events("", "", "", "", 1).size(), 1u);
}

TEST_F(StorageEventsTest, UnreadableStoredMapsReadAsEmpty) {
  auto ids = append_chain("A", {"2025-01-30T12:00:00+01:00", "2025-01-30T13:00:00+01:00"});
  set_event_column(ids[0], "event_detail", "{not json");
  set_event_column(ids[0], "system_info", "");
  set_event_column(ids[1], "event_detail", nullptr);
  // The listing starts with the latest stamp, so rows[0] is ids[1] and rows[1] is ids[0].
  auto rows = store.events().get_events("A");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.event_detail, Json::object());
  EXPECT_EQ(rows[1].system_info, Json::object());
  // Each map is read on its own: the NULL detail of this row does not affect its intact
  // system_info.
  EXPECT_EQ(rows[0].system_info, SystemInfo{}.to_dict());
}

TEST_F(StorageEventsTest, LinkCheck) {
  auto a = append_chain("A", {"2025-07-01T10:00:00+02:00", "2025-07-01T11:00:00+02:00", "2025-07-01T12:00:00+02:00"});
  auto b = append_chain("B", {"2025-07-01T10:30:00+02:00", "2025-07-01T11:30:00+02:00"});
  // Two issuers' chains interleaved in time are each whole.
  EXPECT_TRUE(store.events().verify_event_chain("A"));
  EXPECT_TRUE(store.events().verify_event_chain("B"));
  // Without an issuer each chain is still judged separately. B's first event has an empty link
  // although A's three events were appended before it, and that is no break.
  EXPECT_TRUE(store.events().verify_event_chain());

  // A NULL link on a first row passes.
  set_event_column(b[0], "previous_hash", nullptr);
  EXPECT_TRUE(store.events().verify_event_chain("B"));

  // A broken link in B fails B and the all-issuer check, not A.
  set_event_column(b[1], "previous_hash", fake_hash("elsewhere"));
  // The row's own hash is unchanged; it is the link that no longer matches the event before it.
  EXPECT_FALSE(store.events().verify_event_chain("B"));
  EXPECT_FALSE(store.events().verify_event_chain());
  EXPECT_TRUE(store.events().verify_event_chain("A"));

  // A first row with a link fails even when it is flagged first.
  set_event_column(a[0], "previous_hash", fake_hash("seed"));
  set_event_column(a[0], "is_first_record", 1);
  // The second event still links to this row's hash, so the opening link alone makes the check
  // fail, and the first-record flag does not excuse it.
  EXPECT_FALSE(store.events().verify_event_chain("A"));

  // Noted as the start of a chain carried over from an archive, that row opens the chain;
  // the note names one row of one issuer, not any row with a link.
  {
    auto db = store.database().connect();
    // The note is made of issuer and hash, copied from the row itself so that it matches exactly.
    SQLite::Statement q(db,
                        "INSERT INTO event_chain_starts (issuer_nif, hash_value) SELECT 'A', hash_value "
                        "FROM eventos WHERE id = ?");
    q.bind(1, a[0]);
    q.exec();
  }
  EXPECT_TRUE(store.events().verify_event_chain("A"));
  // The note excuses the opening link only; a wrong link further along still breaks the chain.
  set_event_column(a[1], "previous_hash", fake_hash("elsewhere"));
  EXPECT_FALSE(store.events().verify_event_chain("A"));
}
