#include "services/bookkeeping/spending_import_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include <libxml/tree.h>

#include "config/tax_rates.h"
#include "models/record_limits.h"
#include "services/formats/aeat_xml.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

// Elements are found by local name alone (libxml2 keeps the namespace apart), so the
// same rules read Facturae's unqualified children, the AEAT's qualified tree and files
// whose namespaces differ from the standard ones.
bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

// The first element of the subtree of `root` (root included, depth first) with that name.
const xmlNode* first(const xmlNode* root, const char* name) {
  if (root == nullptr) return nullptr;
  if (named(root, name)) return root;
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (const xmlNode* found = first(c, name)) return found;
  }
  return nullptr;
}

void collect(const xmlNode* root, const char* name, std::vector<const xmlNode*>& out) {
  if (named(root, name)) out.push_back(root);
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) collect(c, name, out);
  }
}

std::vector<const xmlNode*> all(const xmlNode* root, const char* name) {
  std::vector<const xmlNode*> out;
  if (root != nullptr) collect(root, name, out);
  return out;
}

// The character data before the element's first child element.
std::string leading_text(const xmlNode* node) {
  std::string out;
  for (const xmlNode* c = node->children; c != nullptr && c->type != XML_ELEMENT_NODE; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

// The trimmed leading text of the first `name` below `root`; empty when there is none.
std::string text(const xmlNode* root, const char* name) {
  const xmlNode* node = first(root, name);
  return node == nullptr ? std::string() : strip_unicode(leading_text(node));
}

// An amount as read: a decimal comma counts as the point; unreadable, NaN and infinite
// values give the fallback, so a preview never carries a value JSON cannot hold.
double amount(const std::string& value, double fallback = 0.0) {
  const double read = coerce_float(Json(value), fallback);
  return std::isfinite(read) ? read : fallback;
}

std::optional<double> given_unless_zero(double value) {
  return value == 0.0 ? std::nullopt : std::optional<double>(value);
}

const char* const kTooLarge = "The file is too large";
const char* const kNotUtf8 = "The file is not UTF-8 text";

// Line ends as the readers expect them: CR LF and lone CR become LF.
std::string normalise_line_ends(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      out += raw[i];
      continue;
    }
    out += '\n';
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return out;
}

std::string system_message(int error, const std::string& path) {
  return std::string(std::strerror(error)) + ": " + path;
}

// What the page should look at before it saves the preview: amounts no real invoice holds
// (AEAT's amounts have at most twelve whole digits) and a stated total that is not the
// base plus VAT less the withholding (a cent of rounding allowed).
std::vector<std::string> amount_warnings(const Spending& spending) {
  const double vat = spending.vat_amount.value_or(0.0);
  const double irpf = spending.irpf_amount.value_or(0.0);
  const double total = spending.total.value_or(0.0);
  std::vector<std::string> warnings;
  for (const double value : {spending.base, vat, irpf, total}) {
    if (!record_amount_fits(value)) {
      warnings.push_back("amount_out_of_range");
      break;
    }
  }
  if (std::fabs(total - (spending.base + vat - irpf)) > 0.015) warnings.push_back("totals_mismatch");
  return warnings;
}

}  // namespace

std::string ddmmyyyy_to_iso(const std::string& value) {
  const std::string trimmed = strip_unicode(value);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dash; (dash = trimmed.find('-', start)) != std::string::npos; start = dash + 1) {
    parts.push_back(trimmed.substr(start, dash - start));
  }
  parts.push_back(trimmed.substr(start));
  if (parts.size() == 3 && parts[0].size() == 2) return parts[2] + "-" + parts[1] + "-" + parts[0];
  return trimmed;
}

std::string SpendingImportService::detect_format(const std::string& xml_text) const {
  if (xml_text.empty()) return "unknown";
  if (xml_text.find(kFacturaeHint) != std::string::npos) return "facturae";
  if (xml_text.find(kVerifactuHint) != std::string::npos) return "verifactu";
  if (xml_text.find("RegistroAlta") != std::string::npos) return "verifactu";
  try {
    XmlDocPtr doc = parse_outside_xml(xml_text);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    return root != nullptr && named(root, "Facturae") ? "facturae" : "unknown";
  } catch (const std::exception&) {
    // Detection only tells formats apart; the reader's own parse reports the fault.
    return "unknown";
  }
}

Spending SpendingImportService::parse_facturae(const std::string& xml_text) const {
  XmlDocPtr doc = parse_outside_xml(xml_text);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* seller = first(root, "SellerParty");
  const xmlNode* totals = first(root, "InvoiceTotals");
  SpendingFields f;
  f.supplier_nif = text(seller, "TaxIdentificationNumber");
  f.supplier_name = text(seller, "CorporateName");
  if (f.supplier_name.empty()) f.supplier_name = text(seller, "Name");
  f.invoice_number = text(root, "InvoiceNumber");
  f.issue_date = text(root, "IssueDate");
  f.concept_ = text(root, "ItemDescription");
  const std::string gross_before_taxes = text(totals, "TotalGrossAmountBeforeTaxes");
  f.base = amount(gross_before_taxes.empty() ? text(totals, "TotalGrossAmount") : gross_before_taxes);
  f.vat_amount = amount(text(totals, "TotalTaxOutputs"));
  f.irpf_amount = given_unless_zero(amount(text(totals, "TotalTaxesWithheld")));
  f.total = given_unless_zero(amount(text(totals, "InvoiceTotal")));
  // The invoice's own list of output taxes stands before the lines' lists.
  f.vat_rate = amount(text(first(root, "TaxesOutputs"), "TaxRate"), kDefaultVatRate);
  f.source = "import";
  f.source_format = "facturae";
  f.raw_xml = xml_text;
  return Spending(std::move(f));
}

Spending SpendingImportService::parse_verifactu(const std::string& xml_text) const {
  XmlDocPtr doc = parse_outside_xml(xml_text);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* record = first(root, "RegistroAlta");
  if (record == nullptr) record = root;
  const xmlNode* id = first(record, "IDFactura");
  SpendingFields f;
  f.supplier_nif = text(id, "IDEmisorFactura");
  f.invoice_number = text(id, "NumSerieFactura");
  f.issue_date = ddmmyyyy_to_iso(text(id, "FechaExpedicionFactura"));
  f.supplier_name = text(record, "NombreRazonEmisor");
  f.concept_ = text(record, "DescripcionOperacion");
  const std::vector<const xmlNode*> lines = all(record, "DetalleDesglose");
  for (const xmlNode* line : lines) f.base += amount(text(line, "BaseImponibleOimporteNoSujeto"));
  f.vat_rate = lines.empty() ? kDefaultVatRate : amount(text(lines.front(), "TipoImpositivo"), kDefaultVatRate);
  f.vat_amount = given_unless_zero(amount(text(record, "CuotaTotal")));
  f.total = given_unless_zero(amount(text(record, "ImporteTotal")));
  f.source = "import";
  f.source_format = "verifactu";
  f.raw_xml = xml_text;
  return Spending(std::move(f));
}

SpendingImport SpendingImportService::import_text(const std::string& xml_text, const std::string& source_path) const {
  if (xml_text.size() > kMaxReceivedXmlBytes) return {SpendingImportRefusal::file_too_large, kTooLarge};
  if (!is_valid_utf8(xml_text)) return {SpendingImportRefusal::invalid_utf8, kNotUtf8};
  const std::string format = detect_format(xml_text);
  if (format == "unknown")
    return {SpendingImportRefusal::unrecognised_format, "Neither a Facturae file nor a VERI*FACTU record"};
  std::optional<Spending> spending;
  try {
    spending = format == "facturae" ? parse_facturae(xml_text) : parse_verifactu(xml_text);
  } catch (const XmlDoctypeError&) {
    return {SpendingImportRefusal::doctype_not_allowed, "A document type declaration is not allowed"};
  } catch (const XmlSyntaxError& e) {
    return {SpendingImportRefusal::malformed_xml, e.what()};
  } catch (const std::exception& e) {
    return {SpendingImportRefusal::parse_failed, e.what()};
  }
  if (!source_path.empty()) spending->source_path = source_path;
  if (spending->supplier_name.empty() && spending->supplier_nif.empty())
    return {SpendingImportRefusal::no_supplier_in_xml, "The document names no supplier"};
  std::vector<std::string> warnings = amount_warnings(*spending);
  // Saving the preview as it stands would be refused; the user corrects the NIF first.
  if (const std::string nif = strip(spending->supplier_nif); !nif.empty() && !validate_nif(nif)) {
    warnings.push_back("invalid_supplier_nif");
  }
  return SpendingPreview{format, std::move(*spending), std::move(warnings)};
}

SpendingImport SpendingImportService::import_path(const std::string& path) const {
  // Non-blocking, so a FIFO named here cannot hold the call; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {SpendingImportRefusal::file_error, system_message(errno, path)};
  std::string raw;
  std::optional<std::string> failure;
  bool too_large = false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    failure = system_message(errno, path);
  } else if (S_ISDIR(info.st_mode)) {
    failure = system_message(EISDIR, path);
  } else if (!S_ISREG(info.st_mode)) {
    failure = "not a regular file: " + path;
  } else if (static_cast<std::size_t>(info.st_size) > kMaxReceivedXmlBytes) {
    too_large = true;
  } else {
    // One byte past the cap tells a file that grew while being read.
    raw.resize(kMaxReceivedXmlBytes + 1);
    std::size_t filled = 0;
    while (filled < raw.size()) {
      const ssize_t n = ::read(fd, raw.data() + filled, raw.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = system_message(errno, path);
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    raw.resize(filled);
    too_large = filled > kMaxReceivedXmlBytes;
  }
  ::close(fd);
  if (failure) return {SpendingImportRefusal::file_error, *failure};
  if (too_large) return {SpendingImportRefusal::file_too_large, kTooLarge};
  if (!is_valid_utf8(raw)) return {SpendingImportRefusal::invalid_utf8, kNotUtf8};
  return import_text(normalise_line_ends(raw), path);
}

}  // namespace nubelia
