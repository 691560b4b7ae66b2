#pragma once
// The VERI*FACTU documents: the invoice registration record in its SOAP, bare and signed
// standalone forms, the batch and cancellation requests, the single-namespace variant and
// the event and event-summary records. Holds no state; every caller makes its own.
// The event records stay on the machine and keep their own form: AEAT's EventosSIF schema
// describes a different document in another namespace.
//
// Documents that go to AEAT follow AEAT's published schemas where the record's own form
// would be refused by them (a recipient without a tax number, the cancellation wrapper).
#include <libxml/tree.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/evento.h"
#include "models/verifactu.h"
#include "services/formats/aeat_invoice_id.h"
#include "services/formats/aeat_xml.h"
#include "services/formats/xades_signer.h"
#include "services/verifactu/event_xml_writer.h"

namespace nubelia {

// Target namespace of AEAT's SistemaFacturacion.xsd, used only by the single-namespace form.
inline const std::string kNsSf = std::string(kAeatSchemaFolder) + "SistemaFacturacion.xsd";

// The most records AEAT takes in one submission.
inline constexpr size_t kMaxBatchRecords = 1000;

class XmlService : public EventXmlWriter {
 public:
  // The certificate saved in `settings` (signing_credentials_in, read at each signing, so a
  // certificate saved later signs the next document) signs what is asked for without
  // credentials; without `settings` such a signing finds no certificate. `kept` holds the
  // data set's decrypted certificate between signings; without it each signing decrypts
  // the file.
  explicit XmlService(std::shared_ptr<const SecureConfig> settings = nullptr,
                      std::shared_ptr<DecryptedCertificateSlot> kept = nullptr)
      : settings_(std::move(settings)), kept_(std::move(kept)) {}

  // One RegistroAlta: in a SOAP envelope (default), bare in RegFactuSistemaFacturacion, or,
  // in local mode, as the standalone record. With `sign`, the result says whether the
  // signature was made (credentials given, else the configured ones).
  SignedXml generate_invoice_xml(const VerifactuRecord& record, bool include_soap_envelope = true, bool sign = false,
                                 const std::optional<SignCredentials>& sign_credentials = std::nullopt,
                                 bool local_mode = false) const;

  // Up to 1000 records in one unsigned SOAP request; the header names the first record's
  // issuer. Throws InvalidValueError for an empty or too large batch.
  std::string generate_batch_invoice_xml(const std::vector<VerifactuRecord>& records) const;
  void add_registro_factura(xmlNodePtr parent, const VerifactuRecord& record) const;

  // Who materially issued the invoice: the flag and, for a third party, its block. Throws
  // InvalidValueError when the third party's data are incomplete or name the issuer.
  void append_emitter_source(xmlNodePtr registro_alta, const Invoice& invoice) const;
  // Regime key of a line: the invoice's, else the issuer's default, else the line's, else
  // "01"; a single digit gets a leading zero.
  static std::string resolve_clave_regimen(const Invoice& invoice, const InvoiceItem* item);

  // Unsigned SOAP request cancelling the record's invoice.
  std::string generate_cancellation_xml(const VerifactuRecord& record) const;

  // The record with every element in AEAT's single SistemaFacturacion namespace.
  std::string generate_simple_format_xml(const VerifactuRecord& record, bool include_soap_envelope = true) const;

  // The standalone event record of the event log, signed on its root unless `sign` is off
  // (credentials given, else the configured ones). The result says whether the
  // signature was made. Throws InvalidValueError when the record has no generation time
  // stamp or a value cannot be written (a detail JSON cannot hold, text XML cannot carry).
  SignedXml generate_event_xml(const RegistroEvento& record, bool sign = true,
                               const std::optional<SignCredentials>& sign_credentials = std::nullopt) const;
  // generate_event_xml's document, signed as it signs by default.
  std::string event_xml(const RegistroEvento& record) const override { return generate_event_xml(record).xml; }
  // The standalone summary of an issuer's events over a period, signed as the event record.
  // Also throws InvalidValueError for a count that is not a whole number.
  SignedXml generate_summary_xml(const RegistroResumenEventos& record, bool sign = true,
                                 const std::optional<SignCredentials>& sign_credentials = std::nullopt) const;

  // The event records' system block: the identity alone, without the usage flags.
  void build_sistema_informatico(xmlNodePtr parent, const SystemInfo& system_info) const;
  // The event records' chain block: PrimerRegistro "S" for the first record (or without a
  // previous fingerprint), else RegistroAnterior holding the previous fingerprint alone.
  void build_encadenamiento(xmlNodePtr parent, const std::string& previous_hash, bool is_first) const;

  std::string prettify_xml(xmlNodePtr root) const { return nubelia::prettify_xml(root); }

 private:
  void fill_registro_alta(xmlNodePtr registro_alta, const VerifactuRecord& record, bool local_mode) const;

  std::shared_ptr<const SecureConfig> settings_;
  std::shared_ptr<DecryptedCertificateSlot> kept_;
};

}  // namespace nubelia
