#pragma once
// The issuers table, declared once: its creation and upgrades, and the roster's select
// list, take its columns from here.
#include "services/storage/table_declaration.h"

namespace nubelia::storage_detail {

// In the table's order. A new file is created with the columns up to version 2 and gets
// the later ones by their upgrade.
inline constexpr TableColumn kIssuerColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", 1},
    {"nif", "TEXT UNIQUE NOT NULL", 1},
    {"name", "TEXT NOT NULL", 1},
    {"address", "TEXT", 1},
    {"email", "TEXT", 1},
    {"phone", "TEXT", 1},
    {"postal_code", "TEXT", 1},
    {"town", "TEXT", 1},
    {"province", "TEXT", 1},
    {"notes", "TEXT", 1},
    {"activity_type", "TEXT DEFAULT 'business'", 2},
    {"irpf_rate", "REAL DEFAULT 15.0", 2},
    {"created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP", 1},
    {"updated_at", "DATETIME DEFAULT CURRENT_TIMESTAMP", 1},
    {"verifactu_commitment", "TEXT", 3},
    {"verifactu_commitment_until", "TEXT", 3},
    {"verifactu_ended_at", "TEXT", 3},
    {"default_clave_regimen", "TEXT DEFAULT '01'", 4},
    {"is_manager", "INTEGER NOT NULL DEFAULT 0", 5},
};

inline constexpr TableUpgrade kIssuerUpgrades[] = {
    {2, "an issuer's activity (business or professional) and the IRPF rate its invoices withhold", StepGuard::any},
    {3, "an issuer's binding to production: the commitment, its end date and when it ended", StepGuard::any},
    {4, "the VAT regime key an issuer's new invoices start with", StepGuard::any},
    {5, "one issuer of the roster is the Manager", StepGuard::any},
};

inline constexpr TableDeclaration kIssuersTable{"issuers", 2, kIssuerColumns, {}, kIssuerUpgrades};
static_assert(is_consistent(kIssuersTable));

// Columns of the issuers table by name; a name the table does not declare fails the build.
template <std::size_t N>
consteval std::array<const char*, N> issuer_columns(const char* const (&names)[N]) {
  return columns_of(kIssuersTable, names);
}

}  // namespace nubelia::storage_detail
