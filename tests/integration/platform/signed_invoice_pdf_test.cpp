// A document rendered by the web view and then signed and counter-signed: pdfsig accepts
// both signatures over Chromium's PDF output.
#include <gtest/gtest.h>

#include "integration/platform/qt_test_app.h"
#include "platform/web_pdf_renderer.h"
#include "services/signing/signature_service.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;

// Renders a narrow ticket, signs it into s1.pdf, signs that again into s2.pdf, and checks the
// result with pdfsig and with the service's own integrity check. Each step reads the file the one
// before it wrote, so a failed signing stops the test with its message. The end of the test works
// on the unsigned ticket and checks that the visible stamp is placed within its width.
TEST(SignedRenderedPdf, ChromiumOutputTakesTwoVisibleSignatures) {
  auto pdfsig = which("pdfsig");
  ASSERT_TRUE(pdfsig) << "pdfsig (poppler-utils) is needed by this test and is missing";
  ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make PKCS#12 files";
  // The application object must exist before the renderer is built.
  qt_test_app();
  platform::WebPdfRenderer renderer;
  TempDir dir;
  generate_pdf_from_html(renderer,
                         "<html><head><meta charset=\"utf-8\"><style>@page { size: 80mm 297mm; "
                         "margin: 4mm }</style></head><body><p>Ticket T-1</p></body></html>",
                         (dir / "ticket.pdf").string());

  TestPki pki(dir.path());
  CertSpec spec;
  spec.subject = {{"CN", "FIRMANTE PRUEBA"}};
  spec.key_type = "rsa";
  auto p12 = pki.make_p12(pki.issue("holder", spec), "holder.p12", "pw");
  // The service gets the certificate's path and password from this callback, which refers to p12
  // and so must not outlive it.
  SignatureService service(nullptr, [&] { return std::make_pair(p12.string(), std::string("pw")); });
  const auto ok1_signed = service.sign_pdf((dir / "ticket.pdf").string(), (dir / "s1.pdf").string(), "Firma de factura",
                                           "Spain", std::nullopt, true);
  const bool ok1 = ok1_signed.ok();
  const std::string m1 = ok1 ? ok1_signed.value() : ok1_signed.message();
  ASSERT_TRUE(ok1) << m1;
  const auto ok2_signed = service.sign_pdf((dir / "s1.pdf").string(), (dir / "s2.pdf").string(), "Contrafirma", "Spain",
                                           std::nullopt, true);
  const bool ok2 = ok2_signed.ok();
  const std::string m2 = ok2 ? ok2_signed.value() : ok2_signed.message();
  ASSERT_TRUE(ok2) << m2;

  auto r = run_process({*pdfsig, (dir / "s2.pdf").string()});
  size_t valid = 0;
  // Stepping one character past each hit lets find() move on to the next one, so every occurrence
  // is counted.
  for (size_t p = 0; (p = r.out.find("Signature is Valid.", p)) != std::string::npos; ++p) ++valid;
  EXPECT_EQ(valid, 2u) << r.out;
  auto integrity = service.verify_integrity((dir / "s2.pdf").string());
  EXPECT_EQ(integrity["intact"], true) << integrity.dump(2);
  // The second signature was added after the first, and that change must be classed as form
  // filling.
  EXPECT_EQ(integrity["signatures"][0]["modification_level"], "form_filling");
  // The ticket is 80 mm wide (Chromium rounds it to 227 points): the stamp fits on it.
  auto [index, width, height] = SignatureService::get_last_page_size((dir / "ticket.pdf").string());
  // 80 mm / 25.4 * 72 = 226.77 points.
  EXPECT_NEAR(width, 226.77, 0.5);
  auto [spec1, style] =
      SignatureService::build_visible_signature((dir / "ticket.pdf").string(), "Signature1", "X", "Y");
  // The box is left, bottom, right, top. With a width of 227 it is 27, 20, 207, 80: a stamp 180
  // wide and 60 high, 20 points from the right edge.
  EXPECT_EQ(spec1.box, (std::array<int, 4>{static_cast<int>(width - 200), 20, static_cast<int>(width - 20), 80}));
  if (getenv("NUBELIA_KEEP_TEST_OUTPUT"))
    std::filesystem::copy_file(dir / "s2.pdf", "/tmp/nubelia_signed_ticket.pdf",
                               std::filesystem::copy_options::overwrite_existing);
}
