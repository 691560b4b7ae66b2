// Spanish report texts and the per-invoice amounts of the report data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "services/documents/report_figures.h"
#include "utils/errors.h"

using namespace nubelia;

// 0.125 and 0.375 are exact in binary, so they are true ties and go to the even cent, 0,12 and
// 0,38. 2.675 is stored just below its tie and gives 2,67. 0.999 carries into the whole part. A
// small negative keeps its sign as -0,00, but negative zero prints without one.
TEST(ReportFigures, CurrencyText) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1234.5, "1.234,50 €"},
      {-1234567.891, "-1.234.567,89 €"},
      {12, "12,00 €"},
      {0, "0,00 €"},
      {0.999, "1,00 €"},
      {999.995, "1.000,00 €"},
      {1000000, "1.000.000,00 €"},
      {2.675, "2,67 €"},
      {0.125, "0,12 €"},
      {0.375, "0,38 €"},
      {0.015, "0,02 €"},
      {0.025, "0,02 €"},
      {-0.001, "-0,00 €"},
      {-0.0, "0,00 €"},
      {-12.3, "-12,30 €"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_es_currency(c.value), c.expected) << c.value;
  EXPECT_EQ(format_es_currency(Json(7)), "7,00 €");
  // Text is refused even when it spells a number, and so are null, infinity and NaN.
  EXPECT_THROW(format_es_currency(Json("12")), InvalidValueError);
  EXPECT_THROW(format_es_currency(Json()), InvalidValueError);
  EXPECT_THROW(format_es_currency(std::numeric_limits<double>::infinity()), InvalidValueError);
  EXPECT_THROW(format_es_currency(std::nan("")), InvalidValueError);
}

// Ties go to the even digit, so 2.5 gives 2 and 3.5 gives 4. Rounding follows the stored binary
// value: 0.015 lies just below its tie and gives 0,01, while 0.025 lies just above and gives 0,03.
// The currency text gives 0,02 for both and drops the sign of negative zero, so the two functions
// cannot simply share one rounding step.
TEST(ReportFigures, NumberText) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  } cases[] = {
      {1234.5, 2, "1.234,50"},
      {1234.5, 0, "1.234"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {21.0, 0, "21"},
      {33.333, 1, "33,3"},
      {4.25, 1, "4,2"},
      {-1234.567, 2, "-1.234,57"},
      {1000000, 2, "1.000.000,00"},
      {0.015, 2, "0,01"},
      {0.025, 2, "0,03"},
      {-0.001, 2, "-0,00"},
      {-0.0, 2, "-0,00"},
      {10.5, 0, "10"},
      {7.5, 0, "8"},
      {75.0, 1, "75,0"},
      {123, 2, "123,00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_es_number(c.value, c.decimals), c.expected) << c.value;
  // Without a second argument, two decimals are used.
  EXPECT_EQ(format_es_number(Json(1234.567)), "1.234,57");
  EXPECT_THROW(format_es_number(Json("1")), InvalidValueError);
}

// A real date in year-month-day form is turned round, and any time or offset after it is dropped
// without shifting the day. Other text comes back unchanged, including 2024-02-30, which has the
// right form but is no real day. A number becomes its digits and null becomes empty text.
TEST(ReportFigures, DateText) {
  struct Case {
    Json value;
    const char* expected;
  } cases[] = {
      {"2024-03-31", "31/03/2024"},
      {"2024-03-31T00:00:00", "31/03/2024"},
      {"2024-03-31 10:22:05.123456", "31/03/2024"},
      {"2024-03-31T10:22:05+02:00", "31/03/2024"},
      {"31/03/2024", "31/03/2024"},
      {"2024-3-31", "2024-3-31"},
      {"2024-02-30", "2024-02-30"},
      {"", ""},
      {"n/a", "n/a"},
      {2024, "2024"},
      {Json(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_es_date(c.value), c.expected) << c.value.dump();
}

// A line with an unreadable or null figure is skipped, and the rest still count. Each line is
// rounded to cents before adding, so two lines of 0.005 give 0.02, not 0.01. VAT on 9.5 at 21 % is
// 1.995 and becomes 2.00. A withholding rate that is empty, null or negative counts as zero, but a
// negative base keeps its sign: -1000 at 15 % gives -150.
TEST(ReportFigures, InvoiceAmountsFromLines) {
  struct Case {
    const char* name;
    const char* invoice;
    double subtotal, vat, irpf;
  } cases[] = {
      {"text figures read", R"({"items":[{"quantity":"2","unit_price":"10.50","vat_rate":21}]})", 21.0, 4.41, 0},
      {"decimal comma skips the line",
       R"({"items":[{"quantity":1,"unit_price":"10,50","vat_rate":21},{"quantity":1,"unit_price":100,"vat_rate":21}]})",
       100.0, 21.0, 0},
      {"no rate adds no VAT", R"({"items":[{"quantity":2,"unit_price":50}]})", 100.0, 0.0, 0},
      {"each line rounded once", R"({"items":[{"quantity":1,"unit_price":0.005},{"quantity":1,"unit_price":0.005}]})",
       0.02, 0.0, 0},
      {"VAT rounded once per rate", R"({"items":[{"quantity":1,"unit_price":9.5,"vat_rate":21}]})", 9.5, 2.0, 0},

      {"no items", R"({})", 0.0, 0.0, 0.0},
      {"withholding", R"({"items":[{"quantity":1,"unit_price":1000,"vat_rate":21}],"irpf_rate":15})", 1000.0, 210.0,
       150.0},
      {"withholding as text", R"({"items":[{"quantity":1,"unit_price":1000}],"irpf_rate":"15"})", 1000.0, 0.0, 150.0},
      {"empty rate text", R"({"items":[{"quantity":1,"unit_price":1000}],"irpf_rate":""})", 1000.0, 0.0, 0.0},
      {"null rate", R"({"items":[{"quantity":1,"unit_price":1000}],"irpf_rate":null})", 1000.0, 0.0, 0.0},
      {"negative rate", R"({"items":[{"quantity":1,"unit_price":1000}],"irpf_rate":-15})", 1000.0, 0.0, 0.0},
      {"rectifying base", R"({"items":[{"quantity":-1,"unit_price":1000}],"irpf_rate":15})", -1000.0, 0.0, -150.0},
      {"null quantity skips", R"({"items":[{"quantity":null,"unit_price":5,"vat_rate":21}]})", 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    Json inv = Json::parse(c.invoice);
    EXPECT_DOUBLE_EQ(ReportAmounts::invoice_subtotal(inv), c.subtotal) << c.name;
    EXPECT_DOUBLE_EQ(ReportAmounts::invoice_vat(inv), c.vat) << c.name;
    EXPECT_DOUBLE_EQ(ReportAmounts::invoice_irpf(inv), c.irpf) << c.name;
  }
}

// A missing items key counts as no lines and gives zero, as tested above; a key holding null, a
// number or a list with a non-object is an error instead.
TEST(ReportFigures, MalformedItemsThrow) {
  for (const char* text : {R"({"items":null})", R"({"items":3})", R"({"items":[1]})"}) {
    Json inv = Json::parse(text);
    EXPECT_THROW(ReportAmounts::invoice_subtotal(inv), InvalidValueError) << text;
    EXPECT_THROW(ReportAmounts::invoice_vat(inv), InvalidValueError) << text;
  }
}
