#pragma once
// Issuing as the composition root wires it: the delivery built first over the same invoices
// folder, issuing given it, and the delivery given issuing as the remaker of its PDFs.
#include <filesystem>
#include <memory>
#include <utility>

#include "services/documents/pdf_renderer.h"
#include "services/invoicing/invoice_delivery.h"
#include "services/invoicing/invoice_issuing.h"

namespace nubelia::test {

// The delivery of invoices issued into `output_dir` over `stores`.
inline std::shared_ptr<InvoiceDelivery> delivery_of(const InvoiceStores& stores,
                                                    const std::filesystem::path& output_dir,
                                                    std::shared_ptr<const SecureConfig> settings) {
  return std::make_shared<InvoiceDelivery>(stores.invoices, std::move(settings), output_dir, stores.certificates);
}

// Issuing over `stores` into `output_dir` with its delivery beside it (issuing->delivery()).
inline std::shared_ptr<InvoiceIssuing> issuing_with_delivery(InvoiceStores stores,
                                                             const std::filesystem::path& output_dir,
                                                             std::shared_ptr<const SecureConfig> settings,
                                                             std::shared_ptr<PdfRenderer> renderer) {
  auto delivery = delivery_of(stores, output_dir, settings);
  auto issuing = std::make_shared<InvoiceIssuing>(std::move(stores), output_dir.string(), std::move(settings),
                                                  std::move(renderer), delivery);
  delivery->set_pdf_remaker(issuing);
  return issuing;
}

}  // namespace nubelia::test
