// Statements the invoices declaration must refuse when the code is built. The build runs
// this file once per case (each a macro), and once with none, which must compile.
#include "services/storage/invoice_table.h"

using nubelia::storage_detail::invoice_sql;

constexpr auto kAccepted = invoice_sql("SELECT {id}, r.{hash_value} FROM invoices r WHERE x = 'hash_value'");

#ifdef REFUSE_UNDECLARED
constexpr auto kRefused = invoice_sql("SELECT {hash} FROM invoices");
#endif
#ifdef REFUSE_BARE
constexpr auto kRefused = invoice_sql("SELECT {id} FROM invoices WHERE hash_value = ?");
#endif
#ifdef REFUSE_UNCLOSED
constexpr auto kRefused = invoice_sql("SELECT {id FROM invoices");
#endif
#ifdef REFUSE_UNOPENED
constexpr auto kRefused = invoice_sql("SELECT x} FROM invoices");
#endif
#ifdef REFUSE_UNQUOTED
constexpr auto kRefused = invoice_sql("SELECT {id} FROM invoices WHERE x = 'a");
#endif
