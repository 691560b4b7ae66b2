// The readers of a stored document as it was written, over the shapes the versions stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "services/storage/stored_as_written.h"
#include "utils/errors.h"
#include "utils/json.h"

using namespace nubelia;

namespace {

// The kind readings callers outside the store branch on, over a value of every kind.
TEST(StoredAsWritten, EachValueReadsByItsKind) {
  // The rows cover the missing key and the kinds of JSON value. A missing key is neither null nor
  // a single value, yet its JSON text is "null", the same as for a stored null, so json_text()
  // cannot tell the two apart and is_null() can.
  const struct {
    const char* name;
    Json document;  // {"issue_date": value}, or without the key
    // single holds for null, text, numbers and booleans, but not for a list, a dictionary or a
    // missing key.
    bool dictionary, null, single;
    std::optional<std::string> text;
    std::optional<std::int64_t> whole;
    std::string json_text;
    // Set where the value is text that reads as a date: "2025-03-31" does, "31 de marzo" does not.
    bool dated;
  } cases[] = {
      {"missing", Json::object(), false, false, false, std::nullopt, std::nullopt, "null", false},
      {"null", {{"issue_date", nullptr}}, false, true, true, std::nullopt, std::nullopt, "null", false},
      {"date text",
       {{"issue_date", "2025-03-31"}},
       false,
       false,
       true,
       "2025-03-31",
       std::nullopt,
       "\"2025-03-31\"",
       true},
      {"other text",
       {{"issue_date", "31 de marzo"}},
       false,
       false,
       true,
       "31 de marzo",
       std::nullopt,
       "\"31 de marzo\"",
       false},
      {"whole number", {{"issue_date", -7}}, false, false, true, std::nullopt, -7, "-7", false},
      {"real number", {{"issue_date", 7.5}}, false, false, true, std::nullopt, std::nullopt, "7.5", false},
      {"boolean", {{"issue_date", true}}, false, false, true, std::nullopt, std::nullopt, "true", false},
      {"list", {{"issue_date", Json::array({1})}}, false, false, false, std::nullopt, std::nullopt, "[1]", false},
      {"dictionary", {{"issue_date", {{"d", 1}}}}, true, false, false, std::nullopt, std::nullopt, "{\"d\":1}", false},
  };
  for (const auto& c : cases) {
    // The reader is a temporary that is gone after this statement, while the value is used below.
    // A value may therefore lean on c.document, which outlives the loop body, but not on the
    // reader it came from.
    const WrittenValue value = StoredAsWritten(c.document).issue_date();
    EXPECT_EQ(value.is_dictionary(), c.dictionary) << c.name;
    EXPECT_EQ(value.is_null(), c.null) << c.name;
    EXPECT_EQ(value.is_single_value(), c.single) << c.name;
    EXPECT_EQ(value.text_value(), c.text) << c.name;
    EXPECT_EQ(value.whole_number(), c.whole) << c.name;
    EXPECT_EQ(value.json_text(), c.json_text) << c.name;
    EXPECT_EQ(value.date().has_value(), c.dated) << c.name;
  }
}

// Tells apart three ways to read a value as text. text() writes a number or boolean as JSON does,
// shown() turns zero and false into an empty text and writes true as "True", and string() gives
// back stored text alone. So 42 reads as "42", "42" and "", and 0 as "0", "" and "".
TEST(StoredAsWritten, EachValueReadsAsStoredAsShownAndAsAnAmount) {
  const struct {
    const char* name;
    Json document;  // {"invoice_number": value}, or without the key
    // A stored null counts as present; only the missing key does not.
    bool present;
    std::string text, shown, string;
    // Text is read as a number despite blanks and leading zeros, so " 0007 " gives 7.0. Zero,
    // false and empty text give no amount rather than 0.0, while true gives 1.0.
    std::optional<double> amount;  // nullopt: not set
  } cases[] = {
      {"missing", Json::object(), false, "", "", "", std::nullopt},
      {"null", {{"invoice_number", nullptr}}, true, "", "", "", std::nullopt},
      {"text", {{"invoice_number", " 0007 "}}, true, " 0007 ", " 0007 ", " 0007 ", 7.0},
      {"empty text", {{"invoice_number", ""}}, true, "", "", "", std::nullopt},
      {"whole number", {{"invoice_number", 42}}, true, "42", "42", "", 42.0},
      {"zero counts as not set", {{"invoice_number", 0}}, true, "0", "", "", std::nullopt},
      {"real number keeps its point", {{"invoice_number", 5.0}}, true, "5.0", "5.0", "", 5.0},
      {"true", {{"invoice_number", true}}, true, "true", "True", "", 1.0},
      {"false", {{"invoice_number", false}}, true, "false", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const WrittenValue value = StoredAsWritten(c.document).invoice_number();
    EXPECT_EQ(value.present(), c.present) << c.name;
    // The key is looked up in the const document only when the row says it is there, since
    // operator[] on a const Json must not be given a missing key. A missing value is expected to
    // read as a null Json.
    EXPECT_EQ(value.shown_whole(), c.present ? c.document["invoice_number"] : Json()) << c.name;
    EXPECT_EQ(value.text(), c.text) << c.name;
    EXPECT_EQ(value.shown(), c.shown) << c.name;
    EXPECT_EQ(value.string(), c.string) << c.name;
    EXPECT_EQ(value.set_amount(), c.amount) << c.name;
  }
  // A set value that is no number fails the amount, naming its key.
  for (const Json& bad : {Json("diez"), Json("1,5"), Json::array({1})}) {
    const Json document = {{"subtotal", bad}};
    try {
      // This call has to throw. If it returns, ADD_FAILURE reports the value that got through; the
      // decimal comma of "1,5" is refused like the word and the list.
      static_cast<void>(StoredAsWritten(document).subtotal().set_amount());
      ADD_FAILURE() << bad;
    } catch (const InvalidValueError& e) {
      EXPECT_NE(std::string(e.what()).find("subtotal"), std::string::npos) << e.what();
    }
  }
}

// The readings the reports take: a figure (a number, or text holding one with a point), a
// line's value (0 when missing) and the printed text (its own text when missing).
TEST(StoredAsWritten, EachValueReadsAsAReportFigureAndPrinted) {
  const struct {
    const char* name;
    Json document;  // {"irpf_rate": value}, or without the key
    // The two differ in the missing row alone: no figure, but a line value of 0.0. A stored null
    // gives neither, and true is no figure here although set_amount() reads it as 1.0.
    std::optional<double> figure, line_value;
    // The fallback "M" replaces a missing key only; a stored null prints as an empty text.
    std::string printed;  // missing: "M"
  } cases[] = {
      {"missing", Json::object(), std::nullopt, 0.0, "M"},
      {"null", {{"irpf_rate", nullptr}}, std::nullopt, std::nullopt, ""},
      {"number", {{"irpf_rate", 15}}, 15.0, 15.0, "15"},
      {"real number", {{"irpf_rate", 7.5}}, 7.5, 7.5, "7.5"},
      {"text with a point", {{"irpf_rate", "12.50"}}, 12.5, 12.5, "12.50"},
      {"text with blanks around", {{"irpf_rate", " 3.5 "}}, 3.5, 3.5, " 3.5 "},
      {"decimal comma", {{"irpf_rate", "1,5"}}, std::nullopt, std::nullopt, "1,5"},
      {"no number", {{"irpf_rate", "abc"}}, std::nullopt, std::nullopt, "abc"},
      {"empty text", {{"irpf_rate", ""}}, std::nullopt, std::nullopt, ""},
      {"true", {{"irpf_rate", true}}, std::nullopt, std::nullopt, "True"},
      {"list", {{"irpf_rate", Json::array()}}, std::nullopt, std::nullopt, "[]"},
  };
  for (const auto& c : cases) {
    const StoredAsWritten document(c.document);
    EXPECT_EQ(document.irpf_rate().report_number(), c.figure) << c.name;
    EXPECT_EQ(document.irpf_rate().line_number(), c.line_value) << c.name;
    EXPECT_EQ(document.irpf_rate().printed_or("M"), c.printed) << c.name;
    // A rate that cannot be read counts as 0 here, where report_number() leaves it unset. The
    // lookup by key name on the next line has to agree with the irpf_rate() reading.
    EXPECT_EQ(document.recorded_irpf_rate(), c.figure.value_or(0.0)) << c.name;
    EXPECT_EQ(document.recorded_figure("irpf_rate"), c.figure) << c.name;
  }
}

// The readings the report documents take of a name and a party record: a text or nothing,
// a dictionary or nothing; a value of another kind fails naming its key. The number a
// listing shows is its full number when that key is there, even as null.
TEST(StoredAsWritten, TextsRecordsAndTheListedNumber) {
  const struct {
    const char* name;
    Json document;     // {"recipient": value}, or without the key
    std::string text;  // "!": refused
    // The loop checks only whether this is null, not its content. Missing and null pass as an
    // empty record, but an empty text is refused as a dictionary even though it is accepted as a
    // name.
    Json record;       // null: refused
  } cases[] = {
      {"missing", Json::object(), "", Json::object()},
      {"null", {{"recipient", nullptr}}, "", Json::object()},
      {"text", {{"recipient", " Ana "}}, " Ana ", Json()},
      {"empty text", {{"recipient", ""}}, "", Json()},
      {"number", {{"recipient", 5}}, "!", Json()},
      {"false", {{"recipient", false}}, "!", Json()},
      {"list", {{"recipient", Json::array({"Ana"})}}, "!", Json()},
      {"dictionary", {{"recipient", {{"nif", "A1"}}}}, "!", {{"nif", "A1"}}},
      {"empty dictionary", {{"recipient", Json::object()}}, "!", Json::object()},
  };
  // The reading, or "!" and the message it was refused with.
  const auto read = [](auto&& reading) -> Json {
    try {
      return reading();
    } catch (const InvalidValueError& e) {
      return std::string("!") + e.what();
    }
  };
  for (const auto& c : cases) {
    // The same key may hold a name as text or a party as a dictionary, so both strict readings are
    // tried on one value.
    const WrittenValue value = StoredAsWritten(c.document).recipient().record;
    EXPECT_EQ(read([&] { return Json(value.strict_text()); }),
              c.text == "!" ? Json("!'recipient' must be text") : Json(c.text))
        << c.name;
    // The lambda returns true only when the requirement does not throw, which turns "accepted"
    // into a value that can be compared with the refusal message.
    EXPECT_EQ(read([&] {
                value.require_dictionary_or_none();
                return Json(true);
              }),
              c.record.is_null() ? Json("!'recipient' must be a dictionary") : Json(true))
        << c.name;
  }

  // The presence of full_invoice_number decides, not its content: null or an empty text under it
  // gives "" and does not fall back to invoice_number. A number keeps its stored form, so 7.0 is
  // listed as "7.0", and a document that is no dictionary lists "".
  const struct {
    Json document;
    std::string number;
  } numbers[] = {
      {{{"full_invoice_number", "A-7"}, {"invoice_number", "7"}}, "A-7"},
      {{{"invoice_number", "7"}}, "7"},
      {{{"invoice_number", 7}}, "7"},
      {{{"full_invoice_number", nullptr}, {"invoice_number", "7"}}, ""},
      {{{"full_invoice_number", ""}, {"invoice_number", "7"}}, ""},
      {{{"full_invoice_number", 7.0}}, "7.0"},
      {{{"invoice_number", nullptr}}, ""},
      {Json::object(), ""},
      {Json("A-7"), ""},
  };
  for (const auto& n : numbers) EXPECT_EQ(StoredAsWritten(n.document).listed_number(), n.number) << n.document;
}

// The figures of a document that lacks some: those it holds as stored, the others made
// from its lines; a document or lines of the wrong kind fail with the reports' texts.
TEST(StoredAsWritten, RecordedAmountsTakeTheStoredFiguresElseTheLines) {
  // The first line is worth 2 x 10.5 = 21 with 21% VAT, 4.41; the second is worth 100 and its
  // unreadable rate adds no VAT. Together they give a subtotal of 121, a VAT of 4.41 and, at an
  // irpf_rate of 10, a retention of 12.1.
  const Json lines = Json::array({{{"quantity", 2}, {"unit_price", "10.5"}, {"vat_rate", 21}},
                                  {{"quantity", 1}, {"unit_price", 100}, {"vat_rate", "x"}}});
  const struct {
    const char* name;
    Json document;
    // Each figure is replaced on its own: with subtotal "abc" and total_vat 5, the subtotal comes
    // from the lines and the 5 stays. These are not compared in the rows that expect an error.
    double subtotal, vat, irpf;
    const char* error;  // nullptr: none
  } cases[] = {
      {"all stored", {{"subtotal", "1"}, {"total_vat", 2}, {"irpf_amount", 3}, {"items", lines}}, 1, 2, 3, nullptr},
      {"none stored", {{"irpf_rate", "10"}, {"items", lines}}, 121, 4.41, 12.1, nullptr},
      {"unreadable ones from the lines", {{"subtotal", "abc"}, {"total_vat", 5}, {"items", lines}}, 121, 5, 0, nullptr},
      {"no lines", Json::object(), 0, 0, 0, nullptr},
      {"not a dictionary", Json::array(), 0, 0, 0, "An invoice must be a dictionary"},
      {"items not a list", {{"items", "x"}}, 0, 0, 0, "The invoice items must be a list"},
      {"a line no dictionary", {{"items", Json::array({1})}}, 0, 0, 0, "An invoice line must be a dictionary"},
  };
  for (const auto& c : cases) {
    try {
      const WrittenAmounts a = StoredAsWritten(c.document).recorded_amounts();
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, nullptr) << c.name;
      // EXPECT_EQ compares doubles exactly, so a change in the order of the arithmetic that moves
      // a last digit shows up as a failure.
      EXPECT_EQ(a.subtotal, c.subtotal) << c.name;
      EXPECT_EQ(a.vat, c.vat) << c.name;
      EXPECT_EQ(a.irpf, c.irpf) << c.name;
    } catch (const InvalidValueError& e) {
      // A null c.error never equals a message, so an exception in a row that expects none fails
      // here too.
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

// The shown readings prefer the issuer record and turn to the flat key when the record has no
// usable value, that is, when the value in it is empty or the record is not a dictionary.
TEST(StoredAsWritten, PartiesOfEitherShape) {
  const struct {
    const char* name;
    Json document;
    // Read with string(), which takes text alone and ignores the flat keys: the number 123 is
    // shown as "123" but gives "" here.
    std::string shown_nif, shown_name, record_nif;  // record_nif: the record's text, as it is
  } cases[] = {
      {"record", {{"issuer", {{"nif", "B1"}, {"name", "Uno"}}}}, "B1", "Uno", "B1"},
      {"flat keys", {{"issuer_nif", "B2"}, {"issuer_name", "Dos"}}, "B2", "Dos", ""},
      {"record wins over flat keys", {{"issuer", {{"nif", "B3"}}}, {"issuer_nif", "X"}}, "B3", "", "B3"},
      {"empty record value: the flat key", {{"issuer", {{"nif", ""}}}, {"issuer_nif", "B4"}}, "B4", "", ""},
      {"record that is no dictionary", {{"issuer", "Cinco"}, {"issuer_nif", "B5"}}, "B5", "", ""},
      {"number in the record", {{"issuer", {{"nif", 123}}}}, "123", "", ""},
      {"nothing", Json::object(), "", "", ""},
  };
  for (const auto& c : cases) {
    const WrittenParty issuer = StoredAsWritten(c.document).issuer();
    EXPECT_EQ(issuer.shown_nif(), c.shown_nif) << c.name;
    EXPECT_EQ(issuer.shown_name(), c.shown_name) << c.name;
    EXPECT_EQ(issuer.nif.string(), c.record_nif) << c.name;
  }
  // With flat keys alone the values are readable, the number 7 as "7", but no record is made up
  // from them.
  const Json flat = {{"recipient_name", "Plano"}, {"recipient_email", "p@example.org"}, {"recipient_nif", 7}};
  const WrittenParty recipient = StoredAsWritten(flat).recipient();
  EXPECT_EQ(recipient.shown_email(), "p@example.org");
  EXPECT_EQ(recipient.flat_nif.text(), "7");
  EXPECT_FALSE(recipient.record.present());
}

TEST(StoredAsWritten, LinesAreTheDictionariesOfAList) {
  const Json document = {
      {"items", Json::array({Json{{"description", "Hora"}, {"quantity", "2"}}, Json("no line"), Json::object()})}};
  const auto lines = StoredAsWritten(document).lines();
  // The text between the two dictionaries is dropped, so lines[1] is the empty dictionary. The
  // size is asserted because the lines below index into the result.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].description.shown(), "Hora");
  EXPECT_EQ(lines[0].quantity.set_amount(), 2.0);
  EXPECT_FALSE(lines[1].unit_price.present());
  // Items of the wrong kind give no lines here, without an error, whereas recorded_amounts()
  // refuses a text under the same key.
  for (const Json& items : {Json("text"), Json::object(), Json()}) {
    EXPECT_TRUE(StoredAsWritten(Json{{"items", items}}).lines().empty()) << items;
  }
  EXPECT_TRUE(StoredAsWritten(Json::array()).lines().empty());  // no document: nothing in it
}

}  // namespace
