/*
 * Checks an invoice's public Facturae data before issuing and writes the XML file afterwards, both
 * steps passing over invoices of any other channel.
 */
#include "services/invoicing/facturae_file.h"

#include <filesystem>
#include <typeinfo>

#include "services/formats/facturae_service.h"
#include "services/invoicing/invoice_file_stem.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/logging.h"

namespace nubelia {

std::string public_facturae_fault(const Invoice& invoice) {
  if (!invoice.facturae_data || !invoice.facturae_data->is_public()) return {};
  const FacturaeXmlService facturae;
  try {
    facturae.validate_facturae_fields(invoice);
  } catch (const InvalidValueError& e) {
    return e.what();
  }
  // Reached only once the field check has passed, so a missing field is reported alone, without
  // the values over their limits.
  return facturae.limit_fault_text(invoice);
}

std::optional<std::string> write_public_facturae_file(const Invoice& invoice, const std::filesystem::path& folder) {
  if (!invoice.facturae_data || !invoice.facturae_data->is_public()) return std::nullopt;
  try {
    // The XML is made before the folder is touched, so an invoice that fails here leaves neither
    // folder nor file.
    const std::string xml = FacturaeXmlService().generate_facturae_xml(invoice);
    std::filesystem::create_directories(folder);
    write_file_atomically(folder / ("FacturaE_" + invoice_file_stem(invoice.full_invoice_number()) + ".xml"), xml);
  } catch (const std::exception& e) {
    static auto logger = get_logger("services.facturae_file");
    logger->warn("FacturaE XML generation skipped (non-fatal)\n{}: {}", typeid(e).name(), e.what());
    return std::string("The Facturae file was not written: ") + e.what();
  }
  // nullopt means written here, but not applicable at the top.
  return std::nullopt;
}

}  // namespace nubelia
