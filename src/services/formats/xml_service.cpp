/*
 * Turns invoice records, cancellations, event records and event summaries into XML text, and has
 * some of them signed. Each generator creates a libxml2 document, appends elements in the order
 * they must appear, prints it with prettify_xml and returns the text; the invoice, event and
 * summary generators pass that text through finish_signing first. The fingerprint and the link to
 * the previous record are read from the record, never computed here, so a record must be hashed
 * and chained before it is written. Amounts, dates and time stamps go through HashService so that
 * the document and the fingerprint use the same strings. Data that cannot be written correctly
 * raises InvalidValueError, and no partial text is returned.
 */
#include "services/formats/xml_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>

#include "services/verifactu/hash_service.h"
#include "utils/errors.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.xml_service"); }

const std::vector<NsBinding>& soap_bindings() {
  // Built once, on the first call, and shared by reference afterwards. Bare requests use their own
  // shorter list, without soapenv.
  static const std::vector<NsBinding> b = {{"soapenv", kNsSoapenv}, {"sum", kNsSum}, {"sum1", kNsSum1}};
  return b;
}

// Invoice types whose record names the recipient (never the simplified F2 or R5).
bool names_recipient(const std::string& invoice_type) {
  // The match is exact and case-sensitive. A type outside the list, known or not, gets no
  // recipient block and needs no recipient.
  static const std::array<const char*, 6> invoice_types = {"F1", "F3", "R1", "R2", "R3", "R4"};
  return std::any_of(invoice_types.begin(), invoice_types.end(), [&](const char* t) { return invoice_type == t; });
}

// The reference points into the invoice, so it must not outlive it.
const Issuer& issuer_of(const Invoice& invoice) {
  if (!invoice.issuer) throw InvalidValueError("The invoice has no issuer");
  return *invoice.issuer;
}

// Call this only once names_recipient has said yes; an F2 invoice without a recipient is valid and
// would be refused here.
const Recipient& recipient_of(const Invoice& invoice) {
  if (!invoice.recipient) throw InvalidValueError("The invoice has no recipient");
  return *invoice.recipient;
}

// Returns a copy. A record without system information is written with the defaults of SystemInfo
// rather than refused.
SystemInfo system_info_of(const VerifactuRecord& record) { return record.system_info.value_or(SystemInfo{}); }

// "YYYY-MM-DDTHH:MM:SS+OO:00" from the record's time and the invoice's stored offset: the
// same text the record's fingerprint covers.
std::string record_timestamp(const VerifactuRecord& record) {
  if (!record.generation_timestamp) throw InvalidValueError("The record has no generation time stamp");
  // An empty stored offset counts as "01". Any change to this fallback must also be made where the
  // fingerprint is computed, or the two texts will differ.
  const std::string& offset = record.invoice.timezone_offset;
  return HashService::format_timestamp(record.generation_timestamp->local, offset.empty() ? "01" : offset);
}

std::string issue_date_text(const Invoice& invoice) { return HashService::format_date(invoice.issue_date.local); }

// Amounts and rates: the fingerprint's own text form, so both carry the same strings.
std::string amount(double value) { return HashService::format_amount(value); }

// AEAT wants Macrodato "S" on a record whose ImporteTotal is 100,000,000 or more either way
// (its rule 1139), and refuses it below (1138). Judged on the text the record carries.
bool is_macrodato(const std::string& importe_total) {
  // from_chars ignores the locale, so the decimal point is read the same way on every machine.
  // "99999999.99" gives false, while "100000000.00" and "-100000000.00" both give true.
  double value = 0.0;
  const auto [end, ec] = std::from_chars(importe_total.data(), importe_total.data() + importe_total.size(), value);
  // The whole text must be consumed: "12,50" parses as 12 but stops at the comma, so it is refused
  // instead of being judged on a truncated value.
  if (ec != std::errc() || end != importe_total.data() + importe_total.size()) {
    throw InvalidValueError("ImporteTotal is not an amount: " + importe_total);
  }
  return std::fabs(value) >= 100000000.0;
}

// Macrodato, in its place after the simplified-invoice flags, when the total calls for it.
void append_macrodato(xmlNodePtr registro_alta, const std::string& p, const Invoice& invoice) {
  if (is_macrodato(HashService::importe_total_text(invoice))) append_text_element(registro_alta, p, "Macrodato", "S");
}

// CuotaTotal and ImporteTotal: the very texts the fingerprint covers.
void append_totals(xmlNodePtr registro_alta, const std::string& p, const Invoice& invoice) {
  append_text_element(registro_alta, p, "CuotaTotal", HashService::cuota_total_text(invoice));
  append_text_element(registro_alta, p, "ImporteTotal", HashService::importe_total_text(invoice));
}

// One DetalleDesglose per rate and regime key, in order of first appearance, with the
// invoice's own figures.
void append_desglose(xmlNodePtr parent, const std::string& p, const InvoiceFigures& figures) {
  // Impuesto and CalificacionOperacion are fixed for every row; only regime, rate, base and tax
  // vary. The rows come already grouped in the figures, so nothing is summed or rounded again
  // here.
  xmlNodePtr desglose = append_element(parent, p, "Desglose");
  for (const TaxFigures& g : figures.taxes) {
    xmlNodePtr detail = append_element(desglose, p, "DetalleDesglose");
    append_text_element(detail, p, "Impuesto", "01");
    append_text_element(detail, p, "ClaveRegimen", g.regime);
    append_text_element(detail, p, "CalificacionOperacion", "S1");
    append_text_element(detail, p, "TipoImpositivo", amount(g.rate));
    append_text_element(detail, p, "BaseImponibleOimporteNoSujeto", g.base.text());
    append_text_element(detail, p, "CuotaRepercutida", g.vat.text());
  }
}

void append_id_factura(xmlNodePtr parent, const std::string& p, const Invoice& invoice) {
  // Uses the public aeat_invoice_id, so the identifiers in the document are the ones any other
  // caller of that function gets for the same invoice.
  const AeatInvoiceId key = aeat_invoice_id(invoice);
  xmlNodePtr id = append_element(parent, p, "IDFactura");
  append_text_element(id, p, "IDEmisorFactura", key.issuer_nif);
  append_text_element(id, p, "NumSerieFactura", key.number);
  append_text_element(id, p, "FechaExpedicionFactura", key.issue_date);
}

// The invoice a rectifying record corrects, when the record names it with its issue date:
// the same issuer, its series and number, its date. Not a fingerprinted field.
void append_rectified_invoice(xmlNodePtr registro_alta, const std::string& p, const Invoice& invoice) {
  // Applies to every type starting with R, including R5. Without the original date the block is
  // left out and the record is still written.
  if (!invoice.invoice_type.starts_with("R") || !invoice.original_invoice_date) return;
  // One of the two is enough: an original invoice with a number and no series is still named.
  if (invoice.original_invoice_series.empty() && invoice.original_invoice_number.empty()) return;
  xmlNodePtr id = append_element(append_element(registro_alta, p, "FacturasRectificadas"), p, "IDFacturaRectificada");
  append_text_element(id, p, "IDEmisorFactura", issuer_of(invoice).nif);
  append_text_element(id, p, "NumSerieFactura",
                      join_invoice_number(invoice.original_invoice_series, invoice.original_invoice_number));
  append_text_element(id, p, "FechaExpedicionFactura", HashService::format_date(invoice.original_invoice_date->local));
}

void append_party(xmlNodePtr parent, const std::string& p, const std::string& element, const std::string& name,
                  const std::string& nif) {
  // NIF is written even when empty. The recipient blocks, where it may be left out, are therefore
  // built by hand and not through this helper.
  xmlNodePtr party = append_element(parent, p, element);
  append_text_element(party, p, "NombreRazon", name);
  append_text_element(party, p, "NIF", nif);
}

// Shared by the invoice records, which add usage flags after it, and by the event records, which
// carry the identity alone.
void append_identity(xmlNodePtr block, const std::string& p, const SystemInfo& si) {
  append_text_element(block, p, "NombreRazon", si.producer_name);
  append_text_element(block, p, "NIF", si.producer_nif);
  append_text_element(block, p, "NombreSistemaInformatico", si.system_name);
  append_text_element(block, p, "IdSistemaInformatico", si.system_id);
  append_text_element(block, p, "Version", si.version);
  append_text_element(block, p, "NumeroInstalacion", si.installation_number);
}

// The block of the invoice records: identity, then the three usage flags.
void append_full_system_block(xmlNodePtr parent, const std::string& p, const SystemInfo& si, bool solo_verifactu) {
  // solo_verifactu is a separate argument because it is not always the value in `si`: a local
  // record passes false even when verifactu_only is set.
  xmlNodePtr block = append_element(parent, p, "SistemaInformatico");
  append_identity(block, p, si);
  append_text_element(block, p, "TipoUsoPosibleSoloVerifactu", aeat_flag(solo_verifactu));
  append_text_element(block, p, "TipoUsoPosibleMultiOT", aeat_flag(si.multi_ot));
  append_text_element(block, p, "IndicadorMultiplesOT", aeat_flag(si.indicador_multiples_ot));
}

// Link to the issuer's previous record. A previous fingerprint without the previous
// record's number or date cannot be written as a link, and writing the record as the
// first of the chain instead would break the chain silently, so it is refused.
void append_invoice_chain(xmlNodePtr parent, const VerifactuRecord& record) {
  xmlNodePtr chain = append_element(parent, "sum1", "Encadenamiento");
  // Both the number and the date are needed; with only one of them the link counts as incomplete.
  const bool linked = !record.previous_invoice_number.empty() && !record.previous_invoice_date.empty();
  // The previous fingerprint alone decides whether this is the first record. The number and date
  // are looked at only when a fingerprint is present.
  if (record.previous_hash.empty()) {
    append_text_element(chain, "sum1", "PrimerRegistro", "S");
    return;
  }
  // The throw leaves a half-built chain element behind, which does no harm: the generator's
  // XmlDocPtr frees the whole document as the exception passes.
  if (!linked) {
    throw InvalidValueError(
        "The record carries the previous record's fingerprint but not its invoice number or date; "
        "it cannot be chained and must not be written as the first record of the chain.");
  }
  xmlNodePtr previous = append_element(chain, "sum1", "RegistroAnterior");
  // The chain belongs to one issuer, so the previous record's issuer is taken from the current
  // invoice.
  append_text_element(previous, "sum1", "IDEmisorFactura", issuer_of(record.invoice).nif);
  append_text_element(previous, "sum1", "NumSerieFactura", record.previous_invoice_number);
  // Written exactly as stored. Unlike the issue date it is not formatted here, so the record must
  // already hold it in the form the document needs.
  append_text_element(previous, "sum1", "FechaExpedicionFactura", record.previous_invoice_date);
  append_text_element(previous, "sum1", "Huella", record.previous_hash);
}

// Envelope (or bare request) with the header naming `issuer`; returns the request element.
xmlNodePtr start_request(XmlDocPtr& doc, bool envelope, const Issuer& issuer) {
  // The document is handed back through `doc` because it owns every node. The returned request
  // pointer is valid only while the caller keeps `doc` alive.
  xmlNodePtr request;
  if (envelope) {
    doc = new_document(soap_bindings(), "soapenv", "Envelope");
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    append_element(root, "soapenv", "Header");
    request = append_element(append_element(root, "soapenv", "Body"), "sum", "RegFactuSistemaFacturacion");
  } else {
    // The bare request is itself the root, so it has to declare sum and sum1, which the envelope
    // declares otherwise.
    doc = new_document({{"sum", kNsSum}, {"sum1", kNsSum1}}, "sum", "RegFactuSistemaFacturacion");
    request = xmlDocGetRootElement(doc.get());
  }
  // Cabecera is in the sum namespace, but the party inside it is in sum1.
  append_party(append_element(request, "sum", "Cabecera"), "sum1", "ObligadoEmision", issuer.name, issuer.nif);
  return request;
}

// Signs the printed document when asked: with the given credentials, else the configured
// ones. `no_certificate` says what to log when there are none.
SignedXml finish_signing(const std::string& text, bool sign, const std::optional<SignCredentials>& given,
                         const SecureConfig* settings, bool root_signature, const std::function<void()>& no_certificate,
                         const std::shared_ptr<DecryptedCertificateSlot>& kept) {
  // Not asking for a signature is no failure: is_signed is false and the error stays empty, which
  // sets this case apart from the missing certificate below.
  if (!sign) return SignedXml{text, false, {}};
  // Credentials passed by the caller win over the configured ones. With neither, or with no
  // settings object at all, the result is nullopt.
  std::optional<SignCredentials> credentials = given      ? given
                                               : settings ? signing_credentials_in(*settings)
                                                          : std::nullopt;
  if (!credentials) {
    // The callback may be empty, as it is for summaries, and calling an empty std::function would
    // throw.
    if (no_certificate) no_certificate();
    return SignedXml{text, false, "No signing certificate is configured"};
  }
  // Standalone records are signed on their root. Requests are signed inside each RegistroAlta,
  // since the root there is only the envelope or the request around the records.
  return root_signature ? sign_xades_root_standalone(text, credentials->first, credentials->second, kept)
                        : embed_xmldsig_in_registro_alta(text, credentials->first, credentials->second, kept);
}

// The event records' time stamp: the text their fingerprint covers.
std::string event_timestamp(const std::optional<DateTime>& generated) {
  // Event records have no invoice to take an offset from, so they use their own formatter and not
  // record_timestamp.
  if (!generated) throw InvalidValueError("The record has no generation time stamp");
  return HashService::format_event_timestamp(*generated);
}

// The event detail as one line of JSON: names sorted at every depth, non-ASCII letters as
// themselves (the document is UTF-8).
std::string detail_json(const Json& detail) {
  // A missing detail and an empty object give the same text, so the element is never left empty
  // for them.
  if (detail.is_null() || (detail.is_object() && detail.empty())) return "{}";
  try {
    // The indent of -1 keeps the JSON on one line. Sorted names make the text independent of the
    // order in which the detail was filled.
    return dump_json(detail, -1, JsonForm{.sort_keys = true, .ensure_ascii = false});
  } catch (const std::invalid_argument& e) {
    // Rethrown as InvalidValueError so that callers meet the same error type as for other unusable
    // record data.
    throw InvalidValueError(std::string("The event detail cannot be written as JSON: ") + e.what());
  }
}

// A count in decimal digits: whole numbers as they are, fractional ones cut toward zero,
// text of digits read as a number. Anything else is not a count.
std::string count_text(const std::string& event_type, const Json& value) {
  // Builds the exception without throwing it, so each `throw refuse()` below visibly ends its path
  // and the message is written once.
  const auto refuse = [&] {
    return InvalidValueError("The count of event type " + event_type +
                             " is not a whole number: " + model_values::printed(value));
  };
  // Unsigned goes first because is_number_integer is also true for unsigned values; a count above
  // 2^63-1 would otherwise be read as signed and come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    // 3.9 becomes 3 and -0.5 becomes 0. The range check that follows must stay ahead of the cast,
    // since converting NaN, an infinity or an out-of-range double to int64 is undefined behaviour.
    const double whole = std::trunc(value.get<double>());
    // Bounds exactly representable as doubles: [-2^63, 2^63).
    if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) throw refuse();
    return std::to_string(static_cast<std::int64_t>(whole));
  }
  if (value.is_string()) {
    std::string digits = strip(value.get<std::string>());
    // from_chars does not accept a leading plus, so one is removed first: " +12 " is stripped to
    // "+12" and then read as 12.
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Printing the parsed number normalises the text, so "007" gives "7". "12.0" is refused
    // because parsing stops at the point, and so is text beyond the signed 64-bit range.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return std::to_string(n);
  }
  // Booleans, nulls, arrays and objects end here, along with text that did not parse.
  throw refuse();
}

// The counts in ascending code-point order of their event types.
std::vector<std::pair<std::string, std::string>> sorted_counts(const Json& counts) {
  std::vector<std::pair<std::string, std::string>> out;
  // Missing counts are not an error: the summary is then written with an empty ResumenEventos.
  if (counts.is_null()) return out;
  if (!counts.is_object()) throw InvalidValueError("The event counts are not a map of event types to counts");
  // One bad count throws and so stops the whole summary, rather than dropping that event type from
  // it.
  for (const auto& [type, value] : counts.items()) out.emplace_back(type, count_text(type, value));
  // std::string compares bytes as unsigned values, which for UTF-8 gives code-point order. Names
  // are unique within a JSON object, so no tie can arise.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Root of a standalone event record; it declares `sum1` alone.
XmlDocPtr new_event_document(const char* root_name, const std::string& issuer_nif) {
  // The caller receives ownership of the document and must keep it for as long as it uses the
  // root.
  XmlDocPtr doc = new_document({{"sum1", kNsSum1}}, "sum1", root_name);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  append_text_element(root, "sum1", "IDVersion", "1.0");
  append_text_element(append_element(root, "sum1", "IDObligadoEmision"), "sum1", "NIF", issuer_nif);
  return doc;
}

// The closing elements both event records share, after the chain block.
void append_event_tail(const XmlService& service, xmlNodePtr root, const std::optional<SystemInfo>& system_info,
                       const std::optional<DateTime>& generated, const std::string& hash_value) {
  // The XmlService is passed in only for this call. Missing system information falls back to the
  // defaults, as in the invoice records.
  service.build_sistema_informatico(root, system_info.value_or(SystemInfo{}));
  append_text_element(root, "sum1", "FechaHoraHusoGenRegistro", event_timestamp(generated));
  append_text_element(root, "sum1", "TipoHuella", "01");
  append_text_element(root, "sum1", "Huella", hash_value);
}

}  // namespace

// Throws InvalidValueError when the invoice has no issuer, since there is no identifier without
// the issuer's NIF.
AeatInvoiceId aeat_invoice_id(const Invoice& invoice) {
  return {issuer_of(invoice).nif, invoice.full_invoice_number(), issue_date_text(invoice)};
}

std::string XmlService::resolve_clave_regimen(const Invoice& invoice, const InvoiceItem* item) {
  return invoice.regime_key(item);
}

void XmlService::append_emitter_source(xmlNodePtr registro_alta, const Invoice& invoice) const {
  // Case and surrounding blanks do not matter: " Tercero " is read as "tercero". An empty value or
  // any other word writes nothing, which means the issuer made the invoice itself.
  const std::string source = to_lower_ascii(strip(invoice.emitter_source.empty() ? "normal" : invoice.emitter_source));
  if (source != "tercero" && source != "destinatario") return;
  // The flag is appended before the checks so that it stands ahead of the Tercero block; its
  // content is filled in once the case is known.
  xmlNodePtr flag = append_text_element(registro_alta, "sum1", "EmitidaPorTerceroODestinatario", "");
  // "D" needs no extra party, so the third-party checks below do not apply to it.
  if (source == "destinatario") {
    xmlNodeSetContent(flag, reinterpret_cast<const xmlChar*>("D"));
    return;
  }
  xmlNodeSetContent(flag, reinterpret_cast<const xmlChar*>("T"));
  // Both values are stripped before the test, so a name or NIF made only of blanks counts as
  // missing.
  const std::string nif = strip(invoice.tercero_nif.value_or(""));
  const std::string name = strip(invoice.tercero_name.value_or(""));
  if (nif.empty() || name.empty()) {
    throw InvalidValueError(
        "emitter_source='tercero' requires both tercero_name and tercero_nif. AEAT error 1186 would reject a "
        "Tercero block missing either field.");
  }
  const std::string issuer_nif = invoice.issuer ? strip(invoice.issuer->nif) : std::string();
  // Compared without regard to case, so "b12345678" and "B12345678" are the same party. The
  // comparison is skipped when the issuer has no NIF.
  if (!issuer_nif.empty() && to_upper_ascii(issuer_nif) == to_upper_ascii(nif)) {
    throw InvalidValueError("AEAT error 1188: Tercero.NIF must differ from ObligadoEmision.NIF (both are " + nif +
                            ").");
  }
  append_party(registro_alta, "sum1", "Tercero", name, nif);
}

// Fills an existing RegistroAlta, whether it is the root of a local record or nested in a request.
// The order of the statements is the order of the elements, so moving one changes the document.
// local_mode changes two things: a recipient without a NIF is kept, and
// TipoUsoPosibleSoloVerifactu is written as false.
void XmlService::fill_registro_alta(xmlNodePtr ra, const VerifactuRecord& record, bool local_mode) const {
  const Invoice& invoice = record.invoice;
  const Issuer& issuer = issuer_of(invoice);
  const SystemInfo si = system_info_of(record);

  append_text_element(ra, "sum1", "IDVersion", "1.0");
  append_id_factura(ra, "sum1", invoice);
  append_text_element(ra, "sum1", "NombreRazonEmisor", issuer.name);
  append_text_element(ra, "sum1", "TipoFactura", invoice.invoice_type);
  // Every rectifying type is declared with the same kind, "I"; the invoice has no say in it here.
  if (invoice.invoice_type.starts_with("R")) append_text_element(ra, "sum1", "TipoRectificativa", "I");
  append_rectified_invoice(ra, "sum1", invoice);
  // The day the rates were judged on, when it is not the issue date; no fingerprinted field.
  if (const auto operation = invoice.stated_operation_day())
    append_text_element(ra, "sum1", "FechaOperacion", HashService::format_date(*operation));
  append_text_element(ra, "sum1", "DescripcionOperacion",
                      invoice.description.empty() ? "Prestación de servicios" : invoice.description);
  append_macrodato(ra, "sum1", invoice);
  append_emitter_source(ra, invoice);
  if (names_recipient(invoice.invoice_type)) {
    // The recipient must exist even if it is then left out: an F1 with no recipient throws, while
    // an F1 whose recipient lacks a NIF is sent without the block.
    const Recipient& recipient = recipient_of(invoice);
    // AEAT's schema wants a tax number (or another identifier) for every recipient it is
    // sent; a recipient without one is left out of what goes to AEAT (the local record
    // keeps the name alone).
    if (local_mode || !recipient.nif.empty()) {
      xmlNodePtr id = append_element(append_element(ra, "sum1", "Destinatarios"), "sum1", "IDDestinatario");
      append_text_element(id, "sum1", "NombreRazon", recipient.name);
      if (!recipient.nif.empty()) append_text_element(id, "sum1", "NIF", recipient.nif);
    }
  }
  append_desglose(ra, "sum1", invoice.figures());
  append_totals(ra, "sum1", invoice);
  append_invoice_chain(ra, record);
  append_full_system_block(ra, "sum1", si, !local_mode && si.verifactu_only);
  append_text_element(ra, "sum1", "FechaHoraHusoGenRegistro", record_timestamp(record));
  append_text_element(ra, "sum1", "TipoHuella", "01");
  // Copied from the record as it is. If the invoice changes after hashing, the document no longer
  // matches its own fingerprint.
  append_text_element(ra, "sum1", "Huella", record.hash_value);
}

void XmlService::add_registro_factura(xmlNodePtr parent, const VerifactuRecord& record) const {
  xmlNodePtr registro_factura = append_element(parent, "sum", "RegistroFactura");
  // Passes false for local_mode because records placed inside a request are always in the form
  // meant for sending.
  fill_registro_alta(append_element(registro_factura, "sum1", "RegistroAlta"), record, false);
}

SignedXml XmlService::generate_invoice_xml(const VerifactuRecord& record, bool include_soap_envelope, bool sign,
                                           const std::optional<SignCredentials>& sign_credentials,
                                           bool local_mode) const {
  XmlDocPtr doc;
  // A local record is a bare RegistroAlta as root, so include_soap_envelope has no effect in this
  // mode.
  if (local_mode) {
    doc = new_document({{"sum1", kNsSum1}}, "sum1", "RegistroAlta");
    fill_registro_alta(xmlDocGetRootElement(doc.get()), record, true);
  } else {
    xmlNodePtr request = start_request(doc, include_soap_envelope, issuer_of(record.invoice));
    add_registro_factura(request, record);
  }
  // The text is printed first and signed afterwards. Formatting a signed document again would
  // alter whitespace that the digests cover and invalidate the signature.
  return finish_signing(
      prettify_xml(xmlDocGetRootElement(doc.get())), sign, sign_credentials, settings_.get(), local_mode,
      [] {
        logger()->warn("Signed XML requested but no certificate is configured — returning unsigned canonical XML.");
      },
      kept_);
}

std::string XmlService::generate_batch_invoice_xml(const std::vector<VerifactuRecord>& records) const {
  if (records.empty()) throw InvalidValueError("At least one record is required");
  // Exactly kMaxBatchRecords is still accepted.
  if (records.size() > kMaxBatchRecords) throw InvalidValueError("Maximum 1000 invoices per batch submission");
  XmlDocPtr doc;
  // The single header names the first record's issuer, so the caller must pass records that all
  // belong to one issuer.
  xmlNodePtr request = start_request(doc, true, issuer_of(records.front().invoice));
  // The records are written in the order given. One that cannot be written throws, and the whole
  // batch yields no text.
  for (const VerifactuRecord& record : records) add_registro_factura(request, record);
  return prettify_xml(xmlDocGetRootElement(doc.get()));
}

// AEAT takes cancellations in the same RegFactuSistemaFacturacion request as registrations,
// with the cancelled invoice's identifiers under their own names and the chain link that
// every record carries.
std::string XmlService::generate_cancellation_xml(const VerifactuRecord& record) const {
  const Invoice& invoice = record.invoice;
  const Issuer& issuer = issuer_of(invoice);
  // Built directly rather than with start_request, which would also add a Header element; this
  // envelope holds the Body alone.
  XmlDocPtr doc = new_document(soap_bindings(), "soapenv", "Envelope");
  xmlNodePtr body = append_element(xmlDocGetRootElement(doc.get()), "soapenv", "Body");
  xmlNodePtr request = append_element(body, "sum", "RegFactuSistemaFacturacion");
  append_party(append_element(request, "sum", "Cabecera"), "sum1", "ObligadoEmision", issuer.name, issuer.nif);
  xmlNodePtr cancel = append_element(append_element(request, "sum", "RegistroFactura"), "sum1", "RegistroAnulacion");
  append_text_element(cancel, "sum1", "IDVersion", "1.0");
  xmlNodePtr id = append_element(cancel, "sum1", "IDFactura");
  // The element names end in Anulada here, so append_id_factura cannot be used; the values still
  // come from the same three sources.
  append_text_element(id, "sum1", "IDEmisorFacturaAnulada", issuer.nif);
  append_text_element(id, "sum1", "NumSerieFacturaAnulada", invoice.full_invoice_number());
  append_text_element(id, "sum1", "FechaExpedicionFacturaAnulada", issue_date_text(invoice));
  append_invoice_chain(cancel, record);
  const SystemInfo si = system_info_of(record);
  append_full_system_block(cancel, "sum1", si, si.verifactu_only);
  append_text_element(cancel, "sum1", "FechaHoraHusoGenRegistro", record_timestamp(record));
  append_text_element(cancel, "sum1", "TipoHuella", "01");
  append_text_element(cancel, "sum1", "Huella", record.hash_value);
  return prettify_xml(xmlDocGetRootElement(doc.get()));
}

std::string XmlService::generate_simple_format_xml(const VerifactuRecord& record, bool include_soap_envelope) const {
  const Invoice& invoice = record.invoice;
  const Issuer& issuer = issuer_of(invoice);
  // Every element of the request and its records uses this one prefix, where the other request
  // format splits them between sum and sum1. The shared helpers take the prefix as an argument for
  // this reason.
  const std::string p = "sf";
  XmlDocPtr doc;
  xmlNodePtr request;
  if (include_soap_envelope) {
    doc = new_document({{"soapenv", kNsSoapenv}, {"sf", kNsSf}}, "soapenv", "Envelope");
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    append_element(root, "soapenv", "Header");
    request = append_element(append_element(root, "soapenv", "Body"), p, "RegFactuSistemaFacturacion");
  } else {
    doc = new_document({{"sf", kNsSf}}, p, "RegFactuSistemaFacturacion");
    request = xmlDocGetRootElement(doc.get());
  }
  xmlNodePtr header = append_element(request, p, "Cabecera");
  append_text_element(header, p, "IDVersion", "1.0");
  append_party(header, p, "ObligadoEmision", issuer.name, issuer.nif);

  xmlNodePtr ra = append_element(append_element(request, p, "RegistroFactura"), p, "RegistroAlta");
  append_id_factura(ra, p, invoice);
  append_text_element(ra, p, "NombreRazonEmisor", issuer.name);
  append_text_element(ra, p, "TipoFactura", invoice.invoice_type);
  append_text_element(ra, p, "DescripcionOperacion",
                      invoice.description.empty() ? "Servicios profesionales" : invoice.description);
  // Must come before Macrodato, which follows the simplified-invoice flags.
  if (invoice.invoice_type == "F2") append_text_element(ra, p, "FacturaSimplificadaArt7273", "S");
  append_macrodato(ra, p, invoice);
  if (names_recipient(invoice.invoice_type)) {
    const Recipient& recipient = recipient_of(invoice);
    xmlNodePtr id = append_element(append_element(ra, p, "Destinatarios"), p, "IDDestinatario");
    append_text_element(id, p, "NombreRazon", recipient.name);
    // The recipient's name is written even without a NIF, whether or not the envelope is included.
    if (!recipient.nif.empty()) append_text_element(id, p, "NIF", recipient.nif);
  }
  append_desglose(ra, p, invoice.figures());
  append_totals(ra, p, invoice);
  // This format links by issuer and fingerprint only. append_invoice_chain is not used because it
  // also demands and writes the previous number and date.
  xmlNodePtr chain = append_element(ra, p, "Encadenamiento");
  if (record.previous_hash.empty()) {
    append_text_element(chain, p, "PrimerRegistro", "S");
  } else {
    xmlNodePtr previous = append_element(chain, p, "RegistroAnterior");
    append_text_element(previous, p, "IDEmisorFactura", issuer.nif);
    append_text_element(previous, p, "Huella", record.previous_hash);
  }
  const SystemInfo si = system_info_of(record);
  append_full_system_block(ra, p, si, si.verifactu_only);
  append_text_element(ra, p, "FechaHoraHusoGenRegistro", record_timestamp(record));
  append_text_element(ra, p, "TipoHuella", "01");
  append_text_element(ra, p, "Huella", record.hash_value);
  return prettify_xml(xmlDocGetRootElement(doc.get()));
}

void XmlService::build_sistema_informatico(xmlNodePtr parent, const SystemInfo& system_info) const {
  // The event records carry the identity without the usage flags that append_full_system_block
  // adds.
  append_identity(append_element(parent, "sum1", "SistemaInformatico"), "sum1", system_info);
}

void XmlService::build_encadenamiento(xmlNodePtr parent, const std::string& previous_hash, bool is_first) const {
  xmlNodePtr chain = append_element(parent, "sum1", "Encadenamiento");
  // Either condition is enough: a record declared first is written as first even if it carries a
  // previous fingerprint.
  if (is_first || previous_hash.empty()) {
    append_text_element(chain, "sum1", "PrimerRegistro", "S");
  } else {
    append_text_element(append_element(chain, "sum1", "RegistroAnterior"), "sum1", "Huella", previous_hash);
  }
}

SignedXml XmlService::generate_event_xml(const RegistroEvento& record, bool sign,
                                         const std::optional<SignCredentials>& sign_credentials) const {
  // `doc` owns the tree that `root` points into, so it has to stay in scope until the text has
  // been printed.
  XmlDocPtr doc = new_event_document("RegistroEvento", record.issuer_nif);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  append_text_element(root, "sum1", "TipoEvento", record.event_type);
  append_text_element(root, "sum1", "DetalleEvento", detail_json(record.event_detail));
  // The chain comes before the shared tail, which ends with the record's own fingerprint.
  build_encadenamiento(root, record.previous_hash, record.is_first_record);
  append_event_tail(*this, root, record.system_info, record.generation_timestamp, record.hash_value);
  return finish_signing(
      prettify_xml(root), sign, sign_credentials, settings_.get(), true,
      [] {
        logger()->debug(
            "Event XML requested signed but no certificate is configured — returning unsigned canonical XML.");
      },
      kept_);
}

SignedXml XmlService::generate_summary_xml(const RegistroResumenEventos& record, bool sign,
                                           const std::optional<SignCredentials>& sign_credentials) const {
  XmlDocPtr doc = new_event_document("RegistroResumenEventos", record.issuer_nif);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  // Motivo is written even when there is no reason, as an empty element, whereas a missing period
  // start or end leaves its element out.
  append_text_element(root, "sum1", "Motivo", record.reason.value_or(""));
  if (record.period_start) append_text_element(root, "sum1", "PeriodoInicio", to_iso(*record.period_start));
  if (record.period_end) append_text_element(root, "sum1", "PeriodoFin", to_iso(*record.period_end));
  xmlNodePtr summary = append_element(root, "sum1", "ResumenEventos");
  // Sorting makes equal counts give equal text, whatever order the map yields them in.
  for (const auto& [type, count] : sorted_counts(record.event_counts)) {
    xmlNodePtr conteo = append_element(summary, "sum1", "Conteo");
    append_text_element(conteo, "sum1", "TipoEvento", type);
    append_text_element(conteo, "sum1", "Cantidad", count);
  }
  // A summary is never the declared start of a chain: only a missing link makes it first.
  build_encadenamiento(root, record.previous_hash, false);
  append_event_tail(*this, root, record.system_info, record.generation_timestamp, record.hash_value);
  // No callback is passed, so a missing certificate is not logged here; the returned error still
  // reports it.
  return finish_signing(prettify_xml(root), sign, sign_credentials, settings_.get(), true, {}, kept_);
}

}  // namespace nubelia
