/*
 * Turns one invoice into Facturae text by growing a tree of elements in memory and printing it in
 * one pass at the end. Generation first refuses an invoice with missing address fields, then one
 * whose values break the limits, and only then do the builders append header, parties and invoice
 * body to the root. Elements are printed in the order they were added, so the order of the calls
 * is the layout of the document. The limit check repeats the builders' fallbacks for surname and
 * country, so a change on one side needs the same change on the other.
 */
#include "services/formats/facturae_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "utils/errors.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia {

namespace {

using Element = FacturaeXmlService::Element;

std::string two(double v) { return format_2f(v); }
// Used for unit prices, where two decimals would lose too much: 0.0125 is written as 0.012500.
std::string six(double v) { return format_fixed(v, 6); }

// An absent value and an empty one come out the same, as an empty element in the document.
std::string value_or_empty(const std::optional<std::string>& v) { return v.value_or(""); }

// The invoice's own figures in the document's shape: gross amount = the lines' amounts,
// taxes = the per-rate amounts (ascending rate), invoice total = gross before taxes + taxes
// output - taxes withheld.
struct Figures {
  // The sums of one VAT rate, already turned from Money into doubles for printing.
  struct RateGroup {
    double rate = 0, base = 0, amount = 0;
  };
  std::vector<RateGroup> by_rate;  // ascending rate
  double gross = 0;
  double taxes_output = 0;
  // Both withheld fields stay 0 when the invoice has no IRPF rate, so the totals can print them
  // without a test.
  double withheld_base = 0;
  double withheld = 0;
  double invoice_total = 0;
};

// Reads the invoice's figures once and reshapes them. The file header, the tax blocks and the
// totals each call it on the same invoice, which is what keeps their amounts equal.
Figures figures_of(const Invoice& invoice) {
  const InvoiceFigures figures = invoice.figures();
  Figures f;
  // The map merges tax entries with the same rate and sorts the rates upwards. Entries at 21, 10
  // and 21 become two groups, 10 first, then 21 with both bases and both VAT amounts added. The
  // adding is done in Money; the change to double comes afterwards.
  std::map<double, std::pair<Money, Money>> groups;  // 21 and 21.0 are one key
  for (const TaxFigures& g : figures.taxes) {
    auto& sums = groups[g.rate];
    sums.first += g.base;
    sums.second += g.vat;
  }
  for (const auto& [rate, sums] : groups) f.by_rate.push_back({rate, sums.first.to_double(), sums.second.to_double()});
  f.gross = figures.subtotal.to_double();
  f.taxes_output = figures.total_vat.to_double();
  // The withholding is taken on the gross amount before VAT, so that amount becomes its base.
  if (invoice.irpf_rate > 0) {
    f.withheld_base = f.gross;
    f.withheld = figures.irpf.to_double();
  }
  f.invoice_total = figures.total.to_double();
  return f;
}

// One tax entry in the shape shared by the invoice's output taxes, its withheld taxes and the
// taxes of a single line. The rate is a percentage, so 21 is written as 21.00.
void tax_block(Element& parent, const std::string& code, double rate, double base, double amount) {
  auto& tax = parent.add("Tax");
  tax.add("TaxTypeCode", code);
  tax.add("TaxRate", two(rate));
  tax.add("TaxableBase").add("TotalAmount", two(base));
  tax.add("TaxAmount").add("TotalAmount", two(amount));
}

// Works byte by byte, which is fine for UTF-8 because no byte of a multi-byte character equals an
// ASCII one. Quotes stay as they are, since they need no escape between tags.
std::string escape_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Prints an element and its descendants, indenting by two spaces per level. The line feed before a
// child is written by its parent, so the root leaves none after its closing tag and the document
// ends without one.
void print(const Element& e, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += "<" + e.name;
  for (const auto& [k, v] : e.attributes) {
    std::string value;
    for (char c : v) value += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    out += " " + k + "=\"" + value + "\"";
  }
  // Without children or text the element closes itself, after its attributes have been written.
  if (e.children.empty() && e.text.empty()) {
    out += " />";
    return;
  }
  out += ">";
  // Each child goes on its own line. An element with text alone takes the other branch and stays
  // on one line, because indentation inside it would become part of its value.
  if (!e.children.empty()) {
    out += escape_text(e.text);
    for (const auto& child : e.children) {
      out += "\n";
      print(*child, depth + 1, out);
    }
    out += "\n";
    out.append(static_cast<size_t>(depth) * 2, ' ');
  } else {
    out += escape_text(e.text);
  }
  out += "</" + e.name + ">";
}

// The schema's CountryType: the ISO 3166 alpha-3 codes it lists.
constexpr std::string_view kCountryCodes[] = {
    "AFG", "ALB", "DZA", "ASM", "AND", "AGO", "AIA", "ATG", "ARG", "ARM", "ABW", "AUS", "AUT", "AZE", "BHS", "BHR",
    "BGD", "BRB", "BLR", "BEL", "BLZ", "BEN", "BMU", "BTN", "BOL", "BIH", "BWA", "BRA", "BRN", "BGR", "BFA", "BDI",
    "KHM", "CMR", "CAN", "CPV", "CYM", "CAF", "TCD", "CHL", "CHN", "COD", "COL", "COM", "COG", "COK", "CRI", "CIV",
    "HRV", "CUB", "CYP", "CZE", "DNK", "DJI", "DMA", "DOM", "ECU", "EGY", "SLV", "GNQ", "ERI", "EST", "ETH", "FLK",
    "FRO", "FJI", "FIN", "FRA", "GUF", "PYF", "GAB", "GMB", "GEO", "GGY", "DEU", "GHA", "GIB", "GRC", "GRL", "GRD",
    "GLP", "GUM", "GTM", "GIN", "GNB", "GUY", "HTI", "HND", "HKG", "HUN", "ISL", "IND", "IDN", "IMN", "IRN", "IRQ",
    "IRL", "ISR", "ITA", "JAM", "JEY", "JPN", "JOR", "KAZ", "KEN", "KIR", "PRK", "KOR", "KWT", "KGZ", "LAO", "LVA",
    "LBN", "LSO", "LBR", "LBY", "LIE", "LTU", "LUX", "MAC", "MKD", "MDG", "MWI", "MYS", "MDV", "MLI", "MLT", "MHL",
    "MTQ", "MRT", "MUS", "MYT", "MEX", "FSM", "MDA", "MCO", "MNE", "MNG", "MSR", "MAR", "MOZ", "MMR", "NAM", "NRU",
    "NPL", "NLD", "ANT", "NCL", "NZL", "NIC", "NER", "NGA", "NIU", "NFK", "MNP", "NOR", "OMN", "PAK", "PLW", "PAN",
    "PNG", "PRY", "PSE", "PER", "PHL", "PCN", "POL", "PRT", "PRI", "QAT", "REU", "ROU", "RUS", "RWA", "KNA", "LCA",
    "VCT", "WSM", "SMR", "STP", "SAU", "SEN", "SRB", "SYC", "SLE", "SGP", "SVK", "SVN", "SLB", "SOM", "ZAF", "ESP",
    "LKA", "SHN", "SPM", "SDN", "SUR", "SJM", "SWZ", "SWE", "CHE", "SYR", "TWN", "TJK", "TZA", "THA", "TGO", "TKL",
    "TON", "TTO", "TUN", "TUR", "TKM", "TLS", "TCA", "TUV", "UGA", "UKR", "ARE", "GBR", "USA", "URY", "UZB", "VUT",
    "VAT", "VEN", "VNM", "VGB", "VIR", "WLF", "ESH", "YEM", "ZAR", "ZMB", "ZWE"};

// XML 1.0 carries tab, line feed, carriage return and the characters from U+0020 up; the
// text must be UTF-8 for the count of characters to mean anything.
bool xml_can_carry(const std::string& text) {
  // This comes first because the byte test below relies on valid UTF-8, where the bytes of
  // multi-byte characters are all 0x80 or above and cannot be taken for control characters.
  if (!is_valid_utf8(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a platform with signed char would see the bytes of an accented letter as
    // negative, hence below 0x20, and refuse it.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
  });
}

// Collects the faults of one document, each naming the field, its element and the limit.
class LimitCheck {
 public:
  // Adds at most one fault per call. Both limits are inclusive and count characters, not bytes, so
  // a name of 40 letters with accents fits a limit of 40 although it takes more bytes. With the
  // default minimum of 0 an empty text passes.
  void text(const std::string& field, const char* element, const std::string& value, size_t max_length,
            size_t min_length = 0) {
    if (!xml_can_carry(value)) {
      faults_.push_back(field + " (" + element + ") holds a character an XML file cannot carry");
      // Stops here because a length counted on such a text would mean nothing.
      return;
    }
    const size_t length = utf8_length(value);
    if (length > max_length) {
      faults_.push_back(field + " (" + element + ") has " + std::to_string(length) + " characters; at most " +
                        std::to_string(max_length) + " are allowed");
    } else if (length < min_length) {
      faults_.push_back(field + " (" + element + ") has " + std::to_string(length) + " characters; at least " +
                        std::to_string(min_length) + " are needed");
    }
  }
  void post_code(const std::string& field, const std::string& value) {
    // This is true for an empty text as well; the size test on the next line is what catches that
    // case. So 28013 passes, while 2801 and 2801A do not.
    const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (value.size() != 5 || !digits) faults_.push_back(field + " (PostCode) must be five digits");
  }
  void person_type(const std::string& field, const std::string& value) {
    if (value != "F" && value != "J") faults_.push_back(field + " (PersonTypeCode) must be F or J");
  }
  void country(const std::string& field, const std::string& value) {
    // An exact comparison: ESP is accepted, while esp and ES are faults.
    if (std::find(std::begin(kCountryCodes), std::end(kCountryCodes), value) == std::end(kCountryCodes)) {
      faults_.push_back(field + " (CountryCode) must be one of the schema's ISO 3166 alpha-3 codes, such as ESP");
    }
  }
  // Catches NaN and both infinities; negative and zero amounts pass.
  void amount(const std::string& field, const char* element, double value) {
    if (!std::isfinite(value)) faults_.push_back(field + " (" + element + ") is not a finite number");
  }
  // Moves the faults out, so it is meant as the last call on the checker.
  std::vector<std::string> take() { return std::move(faults_); }

 private:
  std::vector<std::string> faults_;
};

// A template because issuer and recipient are different types with the same field names. The
// person type passed in is the detected one, and it selects the same branch that
// build_party_details will take, so the names are measured against the elements they will be
// written to.
template <typename Party>
void check_party(LimitCheck& check, const std::string& role, const Party& party, const std::string& person_type) {
  check.text(role + " tax number", "TaxIdentificationNumber", party.nif, 30, 3);
  // A declared code is tested by itself because detection returns it unchanged. A declared X is
  // reported here and then measured as an individual, since it is not J.
  if (party.person_type && !party.person_type->empty()) check.person_type(role + " person type", *party.person_type);
  if (person_type == "J") {
    check.text(role + " name", "CorporateName", party.name, 80);
  } else {
    check.text(role + " name", "Name", party.name, 40);
    // A person without a first surname gets the name in FirstSurname too, as the builder does. A
    // name of 45 characters then gives two faults, one for each element.
    const bool surname = party.first_surname && !party.first_surname->empty();
    check.text(surname ? role + " first surname" : role + " name", "FirstSurname",
               surname ? *party.first_surname : party.name, 40);
    if (party.second_surname) check.text(role + " second surname", "SecondSurname", *party.second_surname, 40);
  }
  check.text(role + " address", "Address", party.address, 80);
  check.post_code(role + " postal code", value_or_empty(party.postal_code));
  check.text(role + " town", "Town", value_or_empty(party.town), 50);
  check.text(role + " province", "Province", value_or_empty(party.province), 20);
  // The same default as in build_address, so the code tested is the code written.
  const std::string country = party.country_code && !party.country_code->empty() ? *party.country_code : "ESP";
  check.country(role + " country code", country);
}

}  // namespace

// Gathers all faults instead of stopping at the first, so the user can correct them in one go.
// Issuer and recipient must be set, as both are dereferenced without a test.
std::vector<std::string> FacturaeXmlService::limit_faults(const Invoice& invoice) const {
  LimitCheck check;
  const Issuer& issuer = *invoice.issuer;
  const Recipient& recipient = *invoice.recipient;
  check.text("invoice number", "InvoiceNumber", invoice.full_invoice_number(), 20);
  check.text("invoice series", "InvoiceSeriesCode", invoice.invoice_series, 20);
  // The batch identifier is joined from two fields, so each may fit its own limit while the pair
  // exceeds this one.
  check.text("issuer tax number and invoice number", "BatchIdentifier", issuer.nif + invoice.full_invoice_number(), 70);
  check_party(check, "issuer", issuer, detect_person_type(issuer));
  check_party(check, "recipient", recipient, detect_person_type(recipient));
  if (invoice.facturae_data && invoice.facturae_data->is_public()) {
    const auto& data = *invoice.facturae_data;
    check.text("oficina_contable", "CentreCode", value_or_empty(data.oficina_contable), 10);
    check.text("organo_gestor", "CentreCode", value_or_empty(data.organo_gestor), 10);
    check.text("unidad_tramitadora", "CentreCode", value_or_empty(data.unidad_tramitadora), 10);
  }
  for (size_t i = 0; i < invoice.items.size(); ++i) {
    const InvoiceItem& item = invoice.items[i];
    // Lines are numbered from 1 in the messages, as a reader of the invoice counts them.
    const std::string line = "line " + std::to_string(i + 1);
    check.text(line + " description", "ItemDescription", item.description, 2500);
    check.amount(line + " quantity", "Quantity", item.quantity);
    check.amount(line + " unit price", "UnitPriceWithoutTax", item.unit_price);
    check.amount(line + " VAT rate", "TaxRate", item.vat_rate);
    // The line's own figures are made only from numbers: a price that is none is told above.
    if (std::isfinite(item.quantity) && std::isfinite(item.unit_price) && std::isfinite(item.vat_rate))
      check.amount(line + " amount", "TotalCost", item.total_with_vat());
  }
  check.amount("IRPF rate", "TaxRate", invoice.irpf_rate);
  return check.take();
}

// Joins the faults with semicolons. The empty result is what generate_facturae_xml takes as
// permission to go on.
std::string FacturaeXmlService::limit_fault_text(const Invoice& invoice) const {
  const auto faults = limit_faults(invoice);
  if (faults.empty()) return {};
  std::string text = "The Facturae file cannot be written: ";
  for (size_t i = 0; i < faults.size(); ++i) text += (i ? "; " : "") + faults[i];
  return text;
}

// The returned reference stays valid while more siblings are added: the vector holds pointers, so
// when it grows the pointers move and the elements do not. The builders depend on this when they
// keep a parent and go on adding to it.
Element& FacturaeXmlService::Element::add(const std::string& child_name, const std::string& child_text) {
  children.push_back(std::make_unique<Element>());
  children.back()->name = child_name;
  children.back()->text = child_text;
  return *children.back();
}

// Both checks run before any element is made, and the missing fields come first, so an absent town
// is reported as missing rather than as a limit fault.
std::string FacturaeXmlService::generate_facturae_xml(const Invoice& invoice) const {
  validate_facturae_fields(invoice);
  if (const std::string fault = limit_fault_text(invoice); !fault.empty()) throw InvalidValueError(fault);
  Element root;
  root.name = "fe:Facturae";
  // The tree knows nothing of namespaces: the declaration is a plain attribute and the prefix is
  // simply part of the root's name. The child elements carry no prefix.
  root.attributes.emplace_back("xmlns:fe", kFacturaeNs);
  build_file_header(root, invoice);
  build_parties(root, invoice);
  build_invoices(root, invoice);
  std::string out = "<?xml version='1.0' encoding='utf-8'?>\n";
  print(root, 0, out);
  return out;
}

SignedXml FacturaeXmlService::sign_facturae_xml(const std::string& xml, const std::string& p12_path,
                                                const std::string& p12_password) {
  return sign_xades_root_standalone(xml, p12_path, p12_password);
}

// Lists what is missing for both parties in one message, for example issuer.town,
// recipient.province. Absent and empty values count alike.
void FacturaeXmlService::validate_facturae_fields(const Invoice& invoice) const {
  std::vector<std::string> missing;
  auto check = [&](const std::string& role, const auto& party) {
    auto empty = [](const std::optional<std::string>& v) { return !v || v->empty(); };
    if (empty(party.postal_code)) missing.push_back(role + ".postal_code");
    if (empty(party.town)) missing.push_back(role + ".town");
    if (empty(party.province)) missing.push_back(role + ".province");
  };
  check("issuer", *invoice.issuer);
  check("recipient", *invoice.recipient);
  if (missing.empty()) return;
  std::string text = "Missing required FacturaE fields: ";
  for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
  throw InvalidValueError(text);
}

// The batch holds a single invoice, so its three totals all repeat that invoice's total.
void FacturaeXmlService::build_file_header(Element& root, const Invoice& invoice) const {
  const Figures f = figures_of(invoice);
  auto& header = root.add("FileHeader");
  header.add("SchemaVersion", "3.2.2");
  header.add("Modality", "I");
  header.add("InvoiceIssuerType", "EM");
  auto& batch = header.add("Batch");
  batch.add("BatchIdentifier", invoice.issuer->nif + invoice.full_invoice_number());
  batch.add("InvoicesCount", "1");
  batch.add("TotalInvoicesAmount").add("TotalAmount", two(f.invoice_total));
  batch.add("TotalOutstandingAmount").add("TotalAmount", two(f.invoice_total));
  batch.add("TotalExecutableAmount").add("TotalAmount", two(f.invoice_total));
  batch.add("InvoiceCurrencyCode", "EUR");
}

// The schema fixes the order inside a party: tax identification, then the administrative centres,
// then the name and address. Moving a call here would make the document invalid.
void FacturaeXmlService::build_parties(Element& root, const Invoice& invoice) const {
  auto& parties = root.add("Parties");
  auto& seller = parties.add("SellerParty");
  build_tax_id(seller, *invoice.issuer);
  build_party_details(seller, *invoice.issuer);
  auto& buyer = parties.add("BuyerParty");
  build_tax_id(buyer, *invoice.recipient);
  if (invoice.facturae_data && invoice.facturae_data->shipping_channel == std::optional<std::string>("public"))
    build_administrative_centres(buyer, invoice);
  build_party_details(buyer, *invoice.recipient);
}

template <typename Party>
void FacturaeXmlService::build_tax_id(Element& parent, const Party& party) const {
  auto& tax_id = parent.add("TaxIdentification");
  tax_id.add("PersonTypeCode", detect_person_type(party));
  tax_id.add("ResidenceTypeCode", "R");
  tax_id.add("TaxIdentificationNumber", party.nif);
}

// Writes either LegalEntity or Individual; whatever is not J is treated as an individual. The
// address goes inside the chosen element, not beside it.
template <typename Party>
void FacturaeXmlService::build_party_details(Element& parent, const Party& party) const {
  if (detect_person_type(party) == "J") {
    auto& entity = parent.add("LegalEntity");
    entity.add("CorporateName", party.name);
    build_address(entity, party);
    return;
  }
  auto& person = parent.add("Individual");
  person.add("Name", party.name);
  // An individual must have a first surname, so the name is repeated when none is given. The
  // second surname is optional and left out when empty.
  person.add("FirstSurname", party.first_surname && !party.first_surname->empty() ? *party.first_surname : party.name);
  if (party.second_surname && !party.second_surname->empty()) person.add("SecondSurname", *party.second_surname);
  build_address(person, party);
}

// Relies on validate_facturae_fields having run; otherwise an absent postal code, town or province
// would be written as an empty element.
template <typename Party>
void FacturaeXmlService::build_address(Element& parent, const Party& party) const {
  auto& address = parent.add("AddressInSpain");
  address.add("Address", party.address);
  address.add("PostCode", value_or_empty(party.postal_code));
  address.add("Town", value_or_empty(party.town));
  address.add("Province", value_or_empty(party.province));
  address.add("CountryCode", party.country_code && !party.country_code->empty() ? *party.country_code : "ESP");
}

// Writes the three centres in fixed order, each with its role code and the recipient's own
// address, since the centres have none of their own here.
void FacturaeXmlService::build_administrative_centres(Element& buyer, const Invoice& invoice) const {
  const auto& data = *invoice.facturae_data;
  struct Role {
    const char* code;
    // A reference into the invoice's data, so a Role must not outlive this call.
    const std::optional<std::string>& centre;
    const char* description;
  };
  const Role roles[] = {{"01", data.oficina_contable, "Oficina Contable"},
                        {"02", data.organo_gestor, "Organo Gestor"},
                        {"03", data.unidad_tramitadora, "Unidad Tramitadora"}};
  auto& centres = buyer.add("AdministrativeCentres");
  for (const auto& role : roles) {
    auto& centre = centres.add("AdministrativeCentre");
    centre.add("CentreCode", value_or_empty(role.centre));
    centre.add("RoleTypeCode", role.code);
    build_address(centre, *invoice.recipient);
    centre.add("CentreDescription", role.description);
  }
}

void FacturaeXmlService::build_invoices(Element& root, const Invoice& invoice) const {
  auto& inv = root.add("Invoices").add("Invoice");
  auto& header = inv.add("InvoiceHeader");
  header.add("InvoiceNumber", invoice.full_invoice_number());
  header.add("InvoiceSeriesCode", invoice.invoice_series);
  header.add("InvoiceDocumentType", "FC");
  header.add("InvoiceClass", "OO");
  auto& issue = inv.add("InvoiceIssueData");
  // Takes the calendar day of the local time, so an invoice issued half an hour after local
  // midnight keeps that day whatever the day is in UTC.
  issue.add("IssueDate", date::format("%Y-%m-%d", date::floor<date::days>(invoice.issue_date.local)));
  issue.add("InvoiceCurrencyCode", "EUR");
  issue.add("TaxCurrencyCode", "EUR");
  issue.add("LanguageName", "es");
  build_taxes(inv, invoice);
  build_totals(inv, invoice);
  build_items(inv, invoice);
}

// Writes one output tax per rate in ascending order. The withheld block is left out altogether
// when the IRPF rate is zero, while build_totals still prints its total as 0.00.
void FacturaeXmlService::build_taxes(Element& invoice_element, const Invoice& invoice) const {
  const Figures f = figures_of(invoice);
  auto& outputs = invoice_element.add("TaxesOutputs");
  for (const auto& g : f.by_rate) tax_block(outputs, "01", g.rate, g.base, g.amount);
  // IRPF withheld from a professional's invoice (Facturae tax code "04").
  if (invoice.irpf_rate > 0)
    tax_block(invoice_element.add("TaxesWithheld"), "04", invoice.irpf_rate, f.withheld_base, f.withheld);
}

// No general discounts or surcharges are written, which is why the gross amount before taxes
// equals the gross amount. Nothing is recorded as paid either, so outstanding and executable
// amounts equal the invoice total.
void FacturaeXmlService::build_totals(Element& invoice_element, const Invoice& invoice) const {
  const Figures f = figures_of(invoice);
  auto& totals = invoice_element.add("InvoiceTotals");
  totals.add("TotalGrossAmount", two(f.gross));
  totals.add("TotalGeneralDiscounts", "0.00");
  totals.add("TotalGeneralSurcharges", "0.00");
  totals.add("TotalGrossAmountBeforeTaxes", two(f.gross));
  totals.add("TotalTaxOutputs", two(f.taxes_output));
  totals.add("TotalTaxesWithheld", two(f.withheld));
  totals.add("InvoiceTotal", two(f.invoice_total));
  totals.add("TotalOutstandingAmount", two(f.invoice_total));
  totals.add("TotalExecutableAmount", two(f.invoice_total));
}

// Follows the invoice's line order. Lines carry no discounts or charges, so TotalCost and
// GrossAmount are the same figure, and that figure is also the base of the line's tax.
void FacturaeXmlService::build_items(Element& invoice_element, const Invoice& invoice) const {
  auto& items = invoice_element.add("Items");
  for (const auto& item : invoice.items) {
    auto& line = items.add("InvoiceLine");
    line.add("ItemDescription", item.description);
    line.add("Quantity", two(item.quantity));
    line.add("UnitPriceWithoutTax", six(item.unit_price));
    line.add("TotalCost", two(item.sum_no_vat()));
    line.add("GrossAmount", two(item.sum_no_vat()));
    tax_block(line.add("TaxesOutputs"), "01", item.vat_rate, item.sum_no_vat(), item.vat_amount());
  }
}

}  // namespace nubelia
