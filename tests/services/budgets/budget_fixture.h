#pragma once
// A budget service over a real SQLite file in a fresh data folder, issuing through the real
// invoice service (with the stand-in PDF renderer of the issuing tests), and an active
// issuer the test decides.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/budgets/budget_service.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/storage/record_values.h"

namespace nubelia::test {

struct BudgetTest : IssuingTest {
  std::optional<Issuer> active_issuer;
  std::unique_ptr<BudgetService> budgets;

  void SetUp() override {
    IssuingTest::SetUp();
    Issuer issuer;
    issuer.name = "Taller Ruiz S.L.";
    issuer.nif = "B12345674";
    issuer.address = "Calle Mayor 1, Valencia";
    active_issuer = issuer;
    // The invoice service lives as long as the fixture.
    budgets = std::make_unique<BudgetService>(
        store->budgets(), app.folders().data("budgets"), renderer, nullptr, nullptr,
        std::shared_ptr<InvoiceIssuing>(service.get(), [](InvoiceIssuing*) {}), [this] { return active_issuer; });
  }

  static Budget quote(std::vector<InvoiceItem> items, const std::string& number = "0000007",
                      const std::string& series = "PRES-2026") {
    Budget b;
    b.budget_number = number;
    b.series = series;
    b.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2026} / 3 / 9}});
    b.customer_name = "Cliente Uno";
    b.customer_nif = "12345678Z";
    b.customer_address = "Avinguda del Port 3";
    b.customer_email = "cliente@example.org";
    b.items = std::move(items);
    return b;
  }

  std::int64_t stored(Budget b) {
    const BudgetCreated created = budgets->create_budget(std::move(b));
    EXPECT_TRUE(created) << created.message();
    return created ? created->id.value_or(0) : 0;
  }

  // The budget's columns as stored, under their names; null when no row has the id.
  Json row(std::int64_t budget_id) const {
    auto db = store->database().connect();
    SQLite::Statement q(db, "SELECT * FROM budgets WHERE id = ?");
    q.bind(1, budget_id);
    return q.executeStep() ? storage_detail::row_by_name(q) : Json(nullptr);
  }

  double amount(std::int64_t invoice_id, const std::string& name) const {
    const auto value = column(invoice_id, name);
    return value.is_number() ? value.get<double>() : -1e9;
  }
};

}  // namespace nubelia::test
