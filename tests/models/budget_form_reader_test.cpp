// The quote form read into its budget: which refusal a form with several faults gets, what
// throws, and what the fields become when the form leaves them out.
#include <string>

#include <gtest/gtest.h>

#include "models/budget_form_reader.h"
#include "utils/errors.h"

namespace nubelia {
namespace {

using namespace date::literals;

// A fixed day handed to the reader, so the answers do not change with the date on which the tests
// run.
constexpr date::year_month_day kToday = 2026_y / 3 / 9;

// The line names no VAT rate on purpose: the defaults test expects it to be read as 21.
Json one_line() { return Json::array({Json{{"description", "Hora"}, {"quantity", 1}, {"unit_price", 50}}}); }

// The reason a form is refused for; "" when it is read, "throws" when it throws.
std::string answer(const Json& form) {
  // Turns the three possible outcomes into one text, so that the table of cases can compare them
  // all alike.
  try {
    const auto read = read_budget_form(form, kToday);
    if (read.ok()) return "";
    EXPECT_EQ(read.code().kind, FormFault::invalid_fields);
    // at() throws on an empty list, so a refusal that gives no reason fails the test instead of
    // passing unnoticed.
    return read.code().fields.at(0);
  } catch (const InvalidValueError&) {
    return "throws";
  }
}

// The forms with two faults fix the order of the checks: customer, then lines, then NIF, then
// e-mail. The first case has no name, no lines and a bad NIF, and must answer customer_required. A
// line that is not an object is not a refusal: it throws.
TEST(BudgetFormReader, EachFormIsRefusedForItsFirstFault) {
  const struct {
    const char* name;
    Json form;
    const char* reason;
  } cases[] = {
      {"no customer before no lines", Json{{"items", Json::array()}, {"customer_nif", "X"}}, "customer_required"},
      {"a name of 121 characters", Json{{"customer_name", std::string(121, 'a')}, {"items", one_line()}},
       "name_too_long"},
      {"no lines before a bad NIF", Json{{"customer_name", "Ana"}, {"customer_nif", "X"}}, "items_required"},
      {"a bad NIF before a bad e-mail",
       Json{{"customer_name", "Ana"}, {"items", one_line()}, {"customer_nif", "123"}, {"customer_email", "x"}},
       "invalid_nif"},
      {"a bad e-mail", Json{{"customer_name", "Ana"}, {"items", one_line()}, {"customer_email", "x"}}, "invalid_email"},
      {"a rate not in force",
       Json{{"customer_name", "Ana"}, {"items", Json::array({Json{{"quantity", 1}, {"vat_rate", 17}}})}},
       "invalid_vat_rate"},
      {"an IRPF rate over 100", Json{{"customer_name", "Ana"}, {"items", one_line()}, {"irpf_rate", 101}},
       "invalid_irpf_rate"},
      {"an id of letters", Json{{"customer_name", "Ana"}, {"items", one_line()}, {"id", "abc"}}, "invalid_id"},
      {"a line that is no record", Json{{"customer_name", "Ana"}, {"items", Json::array({3})}}, "throws"},
      {"a whole form", Json{{"customer_name", "Ana"}, {"items", one_line()}, {"customer_nif", "B12345674"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.form), c.reason) << c.name;
}

TEST(BudgetFormReader, WhatTheFormLeavesOutTakesItsDefault) {
  // Two values also need tidying here: the name loses the spaces around it, and the id sent as the
  // text "7" becomes the number 7.
  const auto read = read_budget_form(Json{{"customer_name", " Ana "}, {"items", one_line()}, {"id", "7"}}, kToday);
  ASSERT_TRUE(read.ok()) << read.message();
  const BudgetForm& form = read.value();
  EXPECT_EQ(form.id, 7);
  EXPECT_EQ(form.budget.customer_name, "Ana");
  EXPECT_EQ(form.budget.budget_number, "") << "the book gives the next number";
  EXPECT_EQ(form.budget.payment_method, "01");
  EXPECT_EQ(form.budget.irpf_rate, 0.0);
  EXPECT_EQ(form.budget.items.at(0).vat_rate, 21.0);
  EXPECT_FALSE(form.budget.valid_until.has_value());

  const auto fresh = read_budget_form(Json{{"customer_name", "Ana"}, {"items", one_line()}, {"id", 0}}, kToday);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh.value().id.has_value()) << "an id of 0 is a new budget";
}

}  // namespace
}  // namespace nubelia
