#pragma once
// Facturae 3.2.2 e-invoice XML of one issued invoice, for invoices to a public
// administration: a batch of one invoice, in euros and Spanish.
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/invoice.h"
#include "services/formats/xades_signer.h"

namespace nubelia {

// The Facturae 3.2.2 schema's namespace.
inline constexpr const char* kFacturaeNs = "http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml";

class FacturaeXmlService {
 public:
  // A small element tree; the document's exact layout is ours to print.
  struct Element {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<Element>> children;
    Element& add(const std::string& child_name, const std::string& child_text = "");
  };

  // The unsigned document as text. Throws InvalidValueError "Missing required FacturaE
  // fields: ..." when a party lacks postal code, town or province, and the limit faults'
  // text when a value breaks the schema's limits: no document FACe would refuse is made.
  std::string generate_facturae_xml(const Invoice& invoice) const;

  // Each value of the invoice that the Facturae 3.2.2 schema would refuse where the document
  // writes it: too long or too short a text, a post code not of five digits, a code outside
  // the schema's list, a character XML cannot carry, an amount that is not a number. Each
  // entry names the invoice's field, the document's element and the limit. Empty when
  // everything fits.
  std::vector<std::string> limit_faults(const Invoice& invoice) const;
  // "The Facturae file cannot be written: " and the faults, or empty when there are none.
  std::string limit_fault_text(const Invoice& invoice) const;

  // The document with an enveloped XAdES-BES signature on its root, made with the user's
  // PKCS#12 file (public administrations accept signed e-invoices only). Never throws;
  // `is_signed` false and `error` say why when it could not be signed.
  static SignedXml sign_facturae_xml(const std::string& xml, const std::string& p12_path,
                                     const std::string& p12_password);

  void validate_facturae_fields(const Invoice& invoice) const;
  void build_file_header(Element& root, const Invoice& invoice) const;
  void build_parties(Element& root, const Invoice& invoice) const;
  template <typename Party>
  void build_tax_id(Element& parent, const Party& party) const;
  template <typename Party>
  std::string detect_person_type(const Party& party) const;
  template <typename Party>
  void build_party_details(Element& parent, const Party& party) const;
  template <typename Party>
  void build_address(Element& parent, const Party& party) const;
  void build_administrative_centres(Element& buyer, const Invoice& invoice) const;
  void build_invoices(Element& root, const Invoice& invoice) const;
  void build_taxes(Element& invoice_element, const Invoice& invoice) const;
  void build_totals(Element& invoice_element, const Invoice& invoice) const;
  void build_items(Element& invoice_element, const Invoice& invoice) const;
};

// Defined here, not in the service's source: the tests call it for both parties, and a
// member template used where its definition cannot be seen links only by chance (at -O1
// the compiler may keep an out-of-line copy; at -O2 it inlines every use and keeps none).
template <typename Party>
std::string FacturaeXmlService::detect_person_type(const Party& party) const {
  if (party.person_type && !party.person_type->empty()) return *party.person_type;
  std::string nif = party.nif;
  const auto first = nif.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "F";
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(nif[first])));
  return std::string_view("ABCDEFGHJNPQRSUVW").find(c) != std::string_view::npos ? "J" : "F";
}

}  // namespace nubelia
