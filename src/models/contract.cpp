/*
 * Carries a contract between its in-memory record and its stored dictionary. A single table ties
 * each status to its stored text and its Spanish label, and both directions of the status
 * conversion and the display label look it up there. Reading checks first that it has a dictionary
 * and then fills the record key by key, supplying a creation time at the end of the lookup if none
 * could be read.
 */
#include "models/contract.h"

#include <array>

namespace nubelia {
namespace {

using namespace model_values;

struct StatusEntry {
  ContractStatus status;
  const char* value;
  const char* label;
};

// A new status needs a row here and a larger count. Without the row nothing fails to compile:
// entry() simply finds nothing.
constexpr std::array<StatusEntry, 5> kStatuses{{
    {ContractStatus::DRAFT, "draft", "Borrador"},
    {ContractStatus::USER_SIGNED, "user_signed", "Firmado"},
    {ContractStatus::SENT, "sent", "Enviado"},
    {ContractStatus::RECEIVED, "received", "Recibido"},
    {ContractStatus::FULLY_SIGNED, "fully_signed", "Completado"},
}};

// The pointer leads into the constant table, so it stays valid for the whole run; callers must
// handle null.
const StatusEntry* entry(ContractStatus status) {
  for (const auto& e : kStatuses)
    if (e.status == status) return &e;
  return nullptr;
}

// Stored time stamps are ISO text, with a blank or a T; nothing else is a date-time here,
// and an unreadable one is simply not there.
std::optional<DateTime> read_datetime(const Json& d, const char* key) {
  const Json* v = find(d, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto parsed = parse_iso_datetime(v->get<std::string>());
  if (!parsed) return std::nullopt;
  return DateTime{parsed->local, parsed->offset};
}

}  // namespace

std::string contract_status_value(ContractStatus status) {
  const StatusEntry* e = entry(status);
  // A value with no row is written as its number, and that text reads back as DRAFT.
  return e ? e->value : std::to_string(static_cast<int>(status));
}

ContractStatus contract_status_from(const Json& value) {
  if (value.is_string()) {
    for (const auto& e : kStatuses)
      if (value.get_ref<const std::string&>() == e.value) return e.status;
  }
  return ContractStatus::DRAFT;
}

std::string Contract::status_display() const {
  const StatusEntry* e = entry(status);
  return e ? e->label : contract_status_value(status);
}

Json Contract::to_dict() const {
  Json d = Json::object();
  d["id"] = int_or_null(id);
  d["title"] = text_or_null(title);
  d["counterparty_name"] = text_or_null(counterparty_name);
  d["counterparty_email"] = text_or_null(counterparty_email);
  d["pdf_path"] = text_or_null(pdf_path);
  d["signed_pdf_path"] = text_or_null(signed_pdf_path);
  d["final_pdf_path"] = text_or_null(final_pdf_path);
  d["status"] = contract_status_value(status);
  d["created_at"] = iso_or_null(created_at);
  d["signed_at"] = iso_or_null(signed_at);
  d["sent_at"] = iso_or_null(sent_at);
  d["completed_at"] = iso_or_null(completed_at);
  d["notes"] = text_or_null(notes);
  return d;
}

Contract Contract::from_dict(const Json& d) {
  require_object(d, "contract");
  const Json* status = find(d, "status");
  Contract c;
  c.id = opt_int(d, "id");
  // A missing key gives the empty text here, while a stored null stays absent.
  c.title = nullable_text(d, "title", "");
  c.counterparty_name = nullable_text(d, "counterparty_name", "");
  c.counterparty_email = nullable_text(d, "counterparty_email", "");
  c.pdf_path = nullable_text(d, "pdf_path", "");
  c.signed_pdf_path = opt_text(d, "signed_pdf_path");
  c.final_pdf_path = opt_text(d, "final_pdf_path");
  c.status = status ? contract_status_from(*status) : ContractStatus::DRAFT;
  c.created_at = read_datetime(d, "created_at");
  // The clock is read at each call, so two reads of a row without a creation time can compare
  // unequal.
  if (!c.created_at) c.created_at = DateTime::local_now();
  c.signed_at = read_datetime(d, "signed_at");
  c.sent_at = read_datetime(d, "sent_at");
  c.completed_at = read_datetime(d, "completed_at");
  c.notes = opt_text(d, "notes");
  return c;
}

}  // namespace nubelia
