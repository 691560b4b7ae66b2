/*
 * Gives the storage tests repeatable hash texts and a way to append a record. The tail read inside
 * the append goes to the caller's callback, and the texts it returns go into the insert. The first
 * step that refuses ends the run, its code and message becoming the result.
 */
#include "storage_fixture.h"

#include <openssl/sha.h>

#include <cstdio>
#include <memory>

#include "services/storage/invoice_store.h"

namespace nubelia::test {

std::string fake_hash(const std::string& label) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), digest);
  std::string out;
  // Two hex digits and the terminating NUL.
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

AppendStep<std::int64_t> append_record(const StorageService& store, Invoice& invoice, const RecordTexts& texts,
                                       const DrivenAppend& how) {
  // Declared before the append, so that the append is destroyed first and its session outlives it.
  std::unique_ptr<ChainAppend::Session> own;
  if (!how.session) {
    auto opened = store.invoices().open_append_session();
    if (!opened) return {opened.code(), opened.message()};
    own = std::move(opened).value();
  }
  ChainAppend append(how.session ? *how.session : *own);
  if (const auto begun = append.begin(invoice, how.environment); !begun) return {begun.code(), begun.message()};
  const auto tail = append.read_tail(invoice, how.draw_number);
  if (!tail) return {tail.code(), tail.message()};
  const ChainedRecordTexts record = texts(invoice, tail.value());
  if (const auto dated = append.check_date(invoice); !dated) return {dated.code(), dated.message()};
  if (const auto id = append.insert(invoice, record); !id) return {id.code(), id.message()};
  return append.commit();
}

}  // namespace nubelia::test
