/*
 * Exports stored events to a ZIP archive and reads the archive back to check it against the store.
 * The fixture appends events with real fingerprints and links, so the exported table can be
 * followed as a chain. An export then writes the signed records as XML entries, a CSV table and a
 * manifest, and returns a summary as JSON. The tests compare these with one another and with the
 * rows in the store. Exports within a test share one destination, so the archive has to be read
 * before the next export replaces it.
 */
#include "services/verifactu/event_export_service.h"

#include <gtest/gtest.h>

#include <sstream>

#include "models/evento.h"
#include "services/storage/storage_fixture.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/zip_entries.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using nubelia::test::entry;
using nubelia::test::names_of;
using nubelia::test::read_zip;
namespace fs = std::filesystem;

namespace {

class EventExportTest : public nubelia::test::StorageTest {
 protected:
  // Reads from the fixture's own store, so whatever append() saves is what an export can find.
  EventExportService service{store.events()};
  // Two folder levels that this class does not create before an export.
  fs::path dest = dir / "out" / "nested" / "events.zip";

  // Appends an event to the issuer's chain as the event log would, fingerprint included.
  std::int64_t append(const std::string& nif, const std::string& type, const std::string& stamp, const std::string& xml,
                      const Json& detail = Json::object()) {
    // The last event of this issuer supplies both links. With none before it, the previous hash is
    // empty, which also marks the new event as the first record.
    auto [previous, previous_id] = store.events().get_last_event_hash(nif);
    RegistroEvento ev({.event_type = type,
                       .event_detail = detail,
                       .issuer_nif = nif,
                       .hash_value = "",
                       .previous_hash = previous,
                       .previous_event_id = previous_id ? std::to_string(*previous_id) : "",
                       .is_first_record = previous.empty(),
                       .generation_timestamp = safe_parse_date(stamp)});
    // The fingerprint is computed once the other fields are filled in and before the row is saved;
    // a field changed in between would no longer match it.
    ev.hash_value = HashService().generate_event_hash(ev, previous);
    return store.events().save_event(ev, xml);
  }

  // Splits text at the given line end and requires the last line to have one too. "a\nb\n" gives a
  // and b; "a\nb" gives a alone and fails the check, so a cut last line cannot go unnoticed.
  static std::vector<std::string> lines(const std::string& text, const std::string& end = "\n") {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size())
      out.push_back(text.substr(start, at - start));
    EXPECT_EQ(start, text.size()) << "text does not end with a line end";
    return out;
  }
};

const std::string kHeader =
    "ID;NIF Emisor;Tipo Evento;Fecha Generacion;Offset;Hash;Hash Anterior;Primer Registro;Detalle (JSON)";

}  // namespace

// The digits of the local time are kept as written: the offset and the fraction are dropped and
// nothing is converted to UTC, so +02:00 and -05:00 give the same short form. A bare date gives
// the date part alone.
TEST(EventExportNames, ShortTimeStamp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-14T10:22:05.123456+01:00", "20250314T102205"},
      {"2025-03-14T10:22:05+02:00", "20250314T102205"},
      {"2025-03-14", "20250314"},
      {"", ""},
      {"2025-03-14T10:22:05-05:00", "20250314T102205"},
  };
  for (const auto& [raw, slug] : cases) EXPECT_EQ(short_ts(raw), slug) << raw;
}

TEST_F(EventExportTest, EmptyRangeGivesTableHeaderAndManifest) {
  Json result = service.export_events("B11111111", "2025-01-01", "2025-01-31", dest);
  EXPECT_EQ(result, (Json{{"events", 0},
                          {"per_type", Json::object()},
                          {"skipped_no_xml", 0},
                          {"issuer_nif", "B11111111"},
                          {"date_from", "2025-01-01"},
                          {"date_to", "2025-01-31"},
                          {"path", dest.string()}}));
  auto entries = read_zip(dest);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"events_B11111111.csv", "manifest.txt"}));
  // Even without events the table has its header, after the UTF-8 byte order mark and ended by
  // CRLF. The manifest ends its lines with LF.
  EXPECT_EQ(entry(entries, "events_B11111111.csv"), "\xEF\xBB\xBF" + kHeader + "\r\n");
  auto manifest = lines(entry(entries, "manifest.txt"));
  ASSERT_EQ(manifest.size(), 9u);
  EXPECT_EQ(manifest[0], "Nubelia event-log export");
  EXPECT_EQ(manifest[1].rfind("Generated:    ", 0), 0u);
  // 14 characters of label and 19 of time, as in 2025-03-14T10:22:05. The time itself varies, so
  // only its length is checked.
  EXPECT_EQ(manifest[1].size(), 14u + 19u);  // to the second, no offset
  EXPECT_EQ(
      std::vector<std::string>(manifest.begin() + 2, manifest.end()),
      (std::vector<std::string>{"Issuer NIF:   B11111111", "Date from:    2025-01-01", "Date to:      2025-01-31",
                                "Total:        0 events", "Per type:", "  (none)", "Skipped (no signed_xml): 0"}));
}

TEST_F(EventExportTest, ArchiveListsAndVerifiesEveryEvent) {
  append("B11111111", "SIF_ARRANQUE_NO_VERIFACTU", "2025-03-14T10:22:05.123456+01:00", "<a>Año</a>",
         Json{{"version", "5.6.2"}});
  append("B22222222", "SIF_ARRANQUE_NO_VERIFACTU", "2025-03-14T10:30:00+01:00", "<b/>");
  append("B11111111", "CAMBIO_CONFIG_OT", "2025-03-14T11:00:00+01:00", "");  // no signed record
  append("B11111111", "SIF_APAGADO", "2025-03-14T12:00:00+01:00", "<c/>");
  append("B11111111", "", "2025-03-14T12:30:00+01:00", "<d/>");

  Json result = service.export_events("B11111111", "", "", dest);
  // The event without a signed record counts here as well as in skipped_no_xml; the other issuer's
  // event does not count.
  EXPECT_EQ(result["events"], 4);
  EXPECT_EQ(result["per_type"].dump(),
            R"({"SIF_ARRANQUE_NO_VERIFACTU":1,"CAMBIO_CONFIG_OT":1,"SIF_APAGADO":1,"UNKNOWN":1})");
  EXPECT_EQ(result["skipped_no_xml"], 1);

  auto entries = read_zip(dest);
  // The number in a file name is the event's place in the export, not its id. The unsigned second
  // event uses up 000002 and leaves a gap, and SIF_APAGADO is 000003 although its id in the store
  // is 4.
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"events/000001_SIF_ARRANQUE_NO_VERIFACTU_20250314T102205.xml",
                                                         "events/000003_SIF_APAGADO_20250314T120000.xml",
                                                         "events/000004_UNKNOWN_20250314T123000.xml",
                                                         "events_B11111111.csv", "manifest.txt"}));
  EXPECT_EQ(entry(entries, "events/000001_SIF_ARRANQUE_NO_VERIFACTU_20250314T102205.xml"), "<a>Año</a>");

  // The table holds every event, oldest first, and its links verify as a chain.
  std::string csv = entry(entries, "events_B11111111.csv");
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);
  auto records = lines(csv.substr(3), "\r\n");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], kHeader);
  auto rows = store.events().get_events("B11111111");
  // The store returns the newest event first, the table the oldest.
  std::reverse(rows.begin(), rows.end());
  std::string previous;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const std::string first = i == 0 ? "S" : "N";
    // JSON holding quotes is wrapped in quotes with the inner ones doubled, as CSV requires; a
    // bare {} needs none.
    const std::string detail = i == 0 ? "\"{\"\"version\"\": \"\"5.6.2\"\"}\"" : "{}";
    // The first column is the store's id, unlike the number in the file names. The 01 is the hour
    // of the +01:00 offset, and the last event's empty type is written as UNKNOWN.
    EXPECT_EQ(records[i + 1], std::to_string(r.id) + ";B11111111;" + (i == 3 ? std::string("UNKNOWN") : r.event_type) +
                                  ";" + r.generation_timestamp + ";01;" + r.hash_value + ";" + previous + ";" + first +
                                  ";" + detail);
    EXPECT_EQ(r.previous_hash, previous);
    previous = r.hash_value;
  }
  auto manifest = lines(entry(entries, "manifest.txt"));
  // The manifest sorts the types by name, while per_type in the result keeps the order in which
  // they were met.
  EXPECT_EQ(
      std::vector<std::string>(manifest.begin() + 5, manifest.end()),
      (std::vector<std::string>{"Total:        4 events", "Per type:", "  CAMBIO_CONFIG_OT: 1", "  SIF_APAGADO: 1",
                                "  SIF_ARRANQUE_NO_VERIFACTU: 1", "  UNKNOWN: 1", "Skipped (no signed_xml): 1"}));
}

TEST_F(EventExportTest, AllIssuersAndDateBounds) {
  append("B11111111", "SIF_ARRANQUE_NO_VERIFACTU", "2025-01-30T10:00:00+01:00", "<a/>");
  append("B22222222", "SIF_ARRANQUE_NO_VERIFACTU", "2025-01-31T10:00:00+01:00", "<b/>");
  append("B11111111", "SIF_APAGADO", "2025-02-01T10:00:00+01:00", "<c/>");

  Json all = service.export_events("", "", "", dest);
  EXPECT_EQ(all["events"], 3);
  auto entries = read_zip(dest);
  auto records = lines(entry(entries, "events_all.csv").substr(3), "\r\n");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[1].find(";B11111111;"), std::string::npos);
  EXPECT_NE(records[2].find(";B22222222;"), std::string::npos);
  EXPECT_EQ(records[1].back(), '}');
  int firsts = 0;
  // The comparison adds 0 or 1. Two issuers mean two chains, hence two rows marked as first.
  for (size_t i = 1; i < records.size(); ++i) firsts += records[i].find(";S;") != std::string::npos;
  EXPECT_EQ(firsts, 2);
  EXPECT_EQ(lines(entry(entries, "manifest.txt"))[2], "Issuer NIF:   (all)");

  // A bare date takes in its whole day as either bound, and the manifest names it as given.
  EXPECT_EQ(service.export_events("", "", "2025-01-31", dest)["events"], 2);
  EXPECT_EQ(lines(entry(read_zip(dest), "manifest.txt"))[4], "Date to:      2025-01-31");
  // A bound with a time is taken as it stands, which leaves out the event of the 31st.
  EXPECT_EQ(service.export_events("", "", "2025-01-30T23:59:59", dest)["events"], 1);
  // Leaves the events of 31 January and 1 February, so the archive holds two records, the table
  // and the manifest.
  EXPECT_EQ(service.export_events("", "2025-01-31", "", dest)["events"], 2);
  // The archive at the destination was replaced each time.
  EXPECT_EQ(names_of(read_zip(dest)).size(), 4u);
}

TEST_F(EventExportTest, NifFromThePageNeverLeavesTheArchiveFolder) {
  append("../../evil", "SIF_APAGADO", "2025-01-30T10:00:00+01:00", "<a/>");
  service.export_events("../../evil", "", "", dest);
  // The slashes of the NIF become underscores in the table's name, so its dots no longer form a
  // path.
  auto names = names_of(read_zip(dest));
  EXPECT_EQ(names, (std::vector<std::string>{"events/000001_SIF_APAGADO_20250130T100000.xml", "events_.._.._evil.csv",
                                             "manifest.txt"}));
}

// Any exception type will do; what matters is that the failure reaches the caller.
TEST_F(EventExportTest, UnwritableDestinationFails) {
  fs::create_directories(dest);  // a folder where the archive should go
  EXPECT_ANY_THROW(service.export_events("", "", "", dest));
}
