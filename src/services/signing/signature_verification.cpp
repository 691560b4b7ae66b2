// Reading and checking the signatures of a PDF: soundness of each CMS signature over its
// byte ranges, whether it reaches the end of the file, and what later revisions changed.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "services/signing/pdf_shape_check.h"
#include "services/signing/pdf_signature_internal.h"
#include "services/signing/signature_service.h"
#include "utils/json.h"

namespace nubelia {
namespace fs = std::filesystem;
using namespace PoDoFo;

namespace pdfsig {

// PoDoFo's debug and logging switches are process-wide, so call_once sets them a single time even
// when several threads open PDFs at once. open_signed calls this before it parses anything.
void quiet_podofo() {
  static std::once_flag once;
  std::call_once(once, [] {
    PdfError::EnableDebug(false);
    PdfError::EnableLogging(false);
  });
}

// Follows a single reference and hands a direct object back unchanged. Null comes back for a null
// input or a reference whose object the document lacks, so callers test the result before using
// it.
PdfObject* resolve(PdfMemDocument& doc, PdfObject* obj) {
  if (obj && obj->IsReference()) return doc.GetObjects().GetObject(obj->GetReference());
  return obj;
}

// /FT may be inherited: a field or widget without its own takes it from the nearest ancestor that
// has one. The limit of 32 steps ends the climb when /Parent links form a loop. Empty means no
// type was found.
std::string field_type(PdfObject* field) {
  for (int depth = 0; field && field->IsDictionary() && depth < 32; ++depth) {
    if (PdfObject* ft = field->GetIndirectKey("FT"); ft && ft->IsName()) return ft->GetName().GetName();
    field = field->GetIndirectKey("Parent");
  }
  return "";
}

// Null and objects that are neither strings nor names give "", so callers need no type check of
// their own.
std::string text_of(const PdfObject* obj) {
  if (!obj) return "";
  if (obj->IsString() || obj->IsHexString()) return obj->GetString().GetStringUtf8();
  if (obj->IsName()) return obj->GetName().GetName();
  return "";
}

namespace {
// Depth-first walk that builds the full dotted field name on the way down. A kid without /T,
// typically a widget, is visited too and carries its parent's name, which is why the visitors in
// find_field and embedded_signatures test for /T themselves.
void walk_fields(PdfMemDocument& doc, PdfObject* fields, const std::string& prefix,
                 const std::function<void(PdfObject*, const std::string&)>& visit, std::set<PdfReference>& seen,
                 int depth) {
  fields = resolve(doc, fields);
  if (!fields || !fields->IsArray() || depth > 32) return;
  for (auto& entry : fields->GetArray()) {
    if (entry.IsReference()) {
      // An object listed twice, or a /Kids entry pointing back at an ancestor, is visited once.
      // Direct entries have no reference to remember, so only the depth limit bounds them.
      if (seen.count(entry.GetReference())) continue;
      seen.insert(entry.GetReference());
    }
    PdfObject* field = resolve(doc, &entry);
    if (!field || !field->IsDictionary()) continue;
    std::string name = prefix;
    if (PdfObject* t = field->GetIndirectKey("T")) {
      const std::string part = text_of(t);
      // With prefix "form" and /T "sig1" the name is "form.sig1"; at the top level it is just
      // "sig1".
      name = prefix.empty() ? part : prefix + "." + part;
    }
    visit(field, name);
    if (PdfObject* kids = field->GetDictionary().GetKey("Kids")) walk_fields(doc, kids, name, visit, seen, depth + 1);
  }
}

void for_each_field(PdfMemDocument& doc, const std::function<void(PdfObject*, const std::string&)>& visit) {
  PdfObject* form = doc.GetCatalog()->GetIndirectKey("AcroForm");
  if (!form || !form->IsDictionary()) return;
  std::set<PdfReference> seen;
  walk_fields(doc, form->GetDictionary().GetKey("Fields"), "", visit, seen, 0);
}
}  // namespace

// Takes the full dotted name and returns the first match in walk order, or null. The walk itself
// cannot stop early, so the !found test keeps later namesakes from replacing the first.
PdfObject* find_field(PdfMemDocument& doc, const std::string& name) {
  PdfObject* found = nullptr;
  for_each_field(doc, [&](PdfObject* field, const std::string& full) {
    if (!found && full == name && field->GetDictionary().HasKey("T")) found = field;
  });
  return found;
}

// Gathers one entry per signature value and sorts by where the coverage ends, so an earlier
// signature comes before those added in later revisions. Strings are copied out, so the result
// stays usable after the document is gone.
std::vector<EmbeddedSignature> embedded_signatures(PdfMemDocument& doc) {
  std::vector<EmbeddedSignature> out;
  std::set<const PdfObject*> values;
  for_each_field(doc, [&](PdfObject* field, const std::string& full) {
    // Without the /T test, a widget kid would be listed as a second signature, since it inherits
    // both name and type from its parent.
    if (!field->GetDictionary().HasKey("T") || field_type(field) != "Sig") return;
    PdfObject* v = field->GetIndirectKey("V");
    // A signature field with no /V is still unsigned and is left out. Two fields sharing one value
    // object count as one signature, recognised by the object's address.
    if (!v || !v->IsDictionary() || values.count(v)) return;
    values.insert(v);
    EmbeddedSignature sig;
    sig.field_name = full;
    // Keeps an absent key (nullopt) apart from one that is present but holds no text (""); the
    // verify methods put "Unknown" only for the former, except for the signing time.
    auto opt_text = [&](const char* key) -> std::optional<std::string> {
      PdfObject* o = v->GetIndirectKey(key);
      if (!o) return std::nullopt;
      return text_of(o);
    };
    sig.name = opt_text("Name");
    sig.reason = opt_text("Reason");
    sig.location = opt_text("Location");
    sig.signed_at = opt_text("M");
    if (PdfObject* t = v->GetIndirectKey("Type"); t && t->IsName()) sig.type = t->GetName().GetName();
    if (PdfObject* s = v->GetIndirectKey("SubFilter"); s && s->IsName()) sig.sub_filter = s->GetName().GetName();
    // Entries that are not numbers are dropped, so a malformed array ends up with a length other
    // than four and check_signature rejects it.
    if (PdfObject* br = v->GetIndirectKey("ByteRange"); br && br->IsArray())
      for (auto& n : br->GetArray())
        if (PdfObject* r = resolve(doc, &n); r && r->IsNumber()) sig.byte_range.push_back(r->GetNumber());
    // The length is passed explicitly because the CMS is binary and may hold zero bytes, which
    // would cut a C string short.
    if (PdfObject* c = v->GetIndirectKey("Contents"); c && (c->IsString() || c->IsHexString()))
      sig.contents.assign(c->GetString().GetString(), c->GetString().GetLength());
    out.push_back(std::move(sig));
  });
  // Stable, so signatures ending at the same offset keep their order in the form.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.covered_end() < b.covered_end(); });
  return out;
}

}  // namespace pdfsig

namespace {

// Binary mode matters: the /ByteRange offsets count raw bytes, and any line-end translation would
// shift them.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void load(PdfMemDocument& doc, const std::string& bytes) {
  doc.LoadFromBuffer(bytes.data(), static_cast<long>(bytes.size()));
}

std::string failure_text(const PdfError& e) {
  return std::string("cannot read the PDF: ") + PdfError::ErrorMessage(e.GetError());
}

// The defaults are the unfavourable answers, except level: "none" also stands when no comparison
// was made, so read it together with the other two.
struct Check {
  bool sound = false;
  bool covers_whole = false;
  std::string level = "none";
};

// Expects [0, length, start, length] with the second range after the first and inside the file.
// For example [0, 1000, 9000, 500] passes for a file of 9500 bytes or more (1000 <= 9000, 9000 +
// 500 = 9500) and fails for one of 9400.
bool byte_range_is_sane(const std::vector<long long>& br, size_t file_size) {
  if (br.size() != 4 || br[0] != 0) return false;
  for (long long v : br)
    if (v < 0) return false;
  return br[1] <= br[2] && static_cast<unsigned long long>(br[2] + br[3]) <= file_size;
}

// CMS signature verification (RFC 5652) over the covered bytes: message digest and
// signature value, no trust in the certificate asked for.
bool cms_verifies(const pdfsig::EmbeddedSignature& sig, const std::string& file) {
  if (!byte_range_is_sane(sig.byte_range, file.size())) return false;
  // Joins the two ranges into the content that was signed: [0, 1000, 9000, 500] gives 1500 bytes,
  // leaving out the 8000 in the gap, where the signature itself sits.
  std::string covered = file.substr(0, static_cast<size_t>(sig.byte_range[1]));
  covered.append(file, static_cast<size_t>(sig.byte_range[2]), static_cast<size_t>(sig.byte_range[3]));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.contents.data());
  // d2i reads one DER structure and stops at its end, so padding after the CMS inside /Contents
  // does no harm. It also advances p, which is why a separate pointer is used.
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.contents.size())), CMS_ContentInfo_free);
  if (!cms) {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return false;
  }
  // The BIO reads straight from covered without copying it, so covered must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(covered.data(), static_cast<int>(covered.size())),
                                                 BIO_free);
  // No certificates are passed in, so the signer's must be carried in the CMS itself; without it
  // the check fails.
  const int ok = CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                            CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY | CMS_DETACHED);
  ERR_clear_error();
  return ok == 1;
}

// The gap between the two ranges must be exactly the hex string of /Contents.
bool gap_is_only_the_signature(const std::vector<long long>& br, const std::string& file) {
  // Needs a range that passed byte_range_is_sane, or to - from could wrap around. With br[1] = 10
  // and br[2] = 16 the gap is bytes 10 to 15: "<" at 10, ">" at 15 and only hex digits between.
  // Even white space makes it fail.
  const size_t from = static_cast<size_t>(br[1]), to = static_cast<size_t>(br[2]);
  if (to - from < 2 || file[from] != '<' || file[to - 1] != '>') return false;
  for (size_t i = from + 1; i + 1 < to; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(file[i]))) return false;
  return true;
}

// Severity order of the later changes.
int rank(const std::string& level) {
  // A level missing from this map makes at() throw, so a new level name must be added here before
  // any raise uses it.
  static const std::map<std::string, int> order{
      {"none", 0}, {"lta_updates", 1}, {"form_filling", 2}, {"annotations", 3}, {"other", 4}};
  return order.at(level);
}

// Reads only a name stored directly in the dictionary; one held through a reference gives "".
std::string name_of(PdfObject* o, const char* key) {
  if (!o || !o->IsDictionary()) return "";
  PdfObject* v = o->GetDictionary().GetKey(key);
  return v && v->IsName() ? v->GetName().GetName() : "";
}

// Objects of two separately loaded documents have no common identity, so their written form is
// what gets compared. Stream data is compared apart, in modification_level.
std::string serialized(const PdfObject* o) {
  std::string s;
  o->ToString(s);
  return s;
}

// Keys whose values differ between two dictionaries.
std::set<std::string> changed_keys(const PdfObject* before, const PdfObject* after) {
  // Both objects must be dictionaries. From {A 1, B 2} to {A 1, B 3, C 4} the result is {B, C}. A
  // value that is a reference compares as the reference, so a change inside its target does not
  // show here.
  std::set<std::string> keys;
  const auto& a = before->GetDictionary().GetKeys();
  const auto& b = after->GetDictionary().GetKeys();
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || serialized(v) != serialized(it->second)) keys.insert(k.GetName());
  }
  for (const auto& [k, v] : b)
    if (!a.count(k)) keys.insert(k.GetName());
  return keys;
}

// Accepts null, and through field_type also a widget that inherits its type from the parent field.
bool is_signature_field(PdfObject* o) { return o && o->IsDictionary() && pdfsig::field_type(o) == "Sig"; }

// What the entries added to an /Annots or /Fields array are: signature fields and their
// widgets are signing, other annotations are annotations; a removed entry is "other".
std::string judge_added(PdfMemDocument& before, PdfMemDocument& after, PdfObject* old_array, PdfObject* new_array) {
  // Each array is resolved in its own document, since the same reference may lead to different
  // content in each. A missing array counts as empty: from [5 0 R] to [5 0 R, 9 0 R], with 9 a
  // signature widget, gives "form_filling"; losing 5 0 R gives "other".
  old_array = pdfsig::resolve(before, old_array);
  new_array = pdfsig::resolve(after, new_array);
  std::set<std::string> old_items, new_items;
  if (old_array && old_array->IsArray())
    for (auto& e : old_array->GetArray()) old_items.insert(serialized(&e));
  std::string level = "none";
  // The level only goes up, so the result is the most severe finding whatever order the entries
  // come in.
  auto raise = [&](const std::string& l) {
    if (rank(l) > rank(level)) level = l;
  };
  if (new_array && new_array->IsArray()) {
    for (auto& e : new_array->GetArray()) {
      new_items.insert(serialized(&e));
      // An entry with the same reference is taken as kept even if its target changed;
      // modification_level meets that target as an object of its own.
      if (old_items.count(serialized(&e))) continue;
      PdfObject* item = pdfsig::resolve(after, &e);
      if (is_signature_field(item))
        raise("form_filling");
      else if (item && item->IsDictionary() && item->GetDictionary().HasKey("Rect"))
        raise("annotations");
      else
        raise("other");
    }
  }
  for (const auto& item : old_items)
    if (!new_items.count(item)) raise("other");
  return level;
}

// What the revisions after the signed one changed, judged object by object: signature
// fields, their widgets, appearances and the form dictionary are signing; validation
// data and document time stamps are maintenance; other annotations are annotations;
// anything else (page content, resources...) is "other".
std::string modification_level(const std::string& file, long long signed_end) {
  // Incremental updates append to the file, so its first signed_end bytes are the document as
  // signed. With signed_end 9500 in a file of 12000, before is read from the first 9500 bytes and
  // after from all 12000. A prefix that does not parse throws, and the verify methods turn that
  // into an error entry.
  PdfMemDocument before, after;
  load(before, file.substr(0, static_cast<size_t>(signed_end)));
  load(after, file);

  std::string level = "none";
  auto raise = [&](const std::string& l) {
    if (rank(l) > rank(level)) level = l;
  };
  const PdfReference catalog_ref = after.GetCatalog()->Reference();
  PdfObject* info = after.GetTrailer()->GetIndirectKey("Info");

  for (PdfObject* obj : after.GetObjects()) {
    if (!obj) continue;
    PdfObject* old = before.GetObjects().GetObject(obj->Reference());
    const bool is_new = old == nullptr;
    // Equal text is not enough: a stream can change its data while its dictionary, even /Length,
    // stays the same. The HasStream comparison comes first so that the byte comparison runs only
    // when both sides have one.
    if (!is_new && serialized(old) == serialized(obj)) {
      const bool stream_changed = obj->HasStream() != old->HasStream() || (obj->HasStream() && [&] {
                                    char *a = nullptr, *b = nullptr;
                                    pdf_long la = 0, lb = 0;
                                    // GetCopy returns the data as stored, filters still applied,
                                    // so recompressed content counts as changed. It allocates both
                                    // buffers, and the caller must release them with podofo_free.
                                    obj->GetStream()->GetCopy(&a, &la);
                                    old->GetStream()->GetCopy(&b, &lb);
                                    const bool differ = la != lb || std::memcmp(a, b, static_cast<size_t>(la)) != 0;
                                    podofo_free(a);
                                    podofo_free(b);
                                    return differ;
                                  }());
      if (!stream_changed) continue;
    }
    if (obj == info) continue;  // document metadata
    const std::string type = name_of(obj, "Type");
    // Cross-reference and object streams are containers of the file format; the objects they hold
    // are judged one by one in this same loop.
    if (type == "XRef" || type == "ObjStm") continue;
    // Tested before the signature branch, so a time stamp whose /Type is Sig but whose /SubFilter
    // is ETSI.RFC3161 counts as maintenance, not as another signing.
    if (type == "DocTimeStamp" || type == "DSS" || name_of(obj, "SubFilter") == "ETSI.RFC3161") {
      raise("lta_updates");
    } else if (type == "Sig" || is_signature_field(obj)) {
      raise("form_filling");
    } else if (is_new) {
      // A new object matters only through an older object that now points to it, and that
      // change is judged on its own (a page's /Annots, the catalogue, the page tree...).
      continue;
    } else if (obj->Reference() == catalog_ref) {
      // Several keys may change at once and the worst decides: /AcroForm with /DSS gives
      // "form_filling", /AcroForm with /OpenAction gives "other".
      for (const auto& key : changed_keys(old, obj)) {
        if (key == "AcroForm")
          raise("form_filling");
        else if (key == "DSS")
          raise("lta_updates");
        else
          raise("other");
      }
    } else if (obj->IsDictionary() &&
               (old->GetDictionary().HasKey("Fields") || old->GetDictionary().HasKey("SigFlags"))) {
      raise("form_filling");  // the form dictionary
    } else if (type == "Page") {
      // When /Annots is an indirect array that grew in place, the page keeps the same reference
      // and does not get here; the array branch below judges it. A page that had no /Annots passes
      // null, which judge_added takes as an empty array.
      for (const auto& key : changed_keys(old, obj)) {
        if (key == "Annots")
          raise(judge_added(before, after, old->GetIndirectKey("Annots"), obj->GetIndirectKey("Annots")));
        else
          raise("other");
      }
    } else if (obj->IsArray() && old->IsArray()) {
      // An indirect /Annots or /Fields array.
      raise(judge_added(before, after, old, obj));
    } else {
      raise("other");
    }
  }
  return level;
}

// Refuses by exception what it cannot check, and the verify methods make an error entry of it.
// Otherwise soundness and coverage are worked out independently, so an unsound signature still
// gets its coverage and level. An absent /SubFilter is let through to the CMS check.
Check check_signature(const pdfsig::EmbeddedSignature& sig, const std::string& file) {
  if (sig.type == "DocTimeStamp" || sig.sub_filter == "ETSI.RFC3161")
    throw std::runtime_error("document time stamps are not supported by the signature check");
  if (!sig.sub_filter.empty() && sig.sub_filter != "adbe.pkcs7.detached" && sig.sub_filter != "ETSI.CAdES.detached")
    throw std::runtime_error("unsupported signature format " + sig.sub_filter);
  if (sig.byte_range.size() != 4) throw std::runtime_error("the signature has no valid /ByteRange");
  Check c;
  c.sound = cms_verifies(sig, file);
  // The order of the tests matters: gap_is_only_the_signature indexes the file by these offsets
  // and relies on the range check before it.
  c.covers_whole = byte_range_is_sane(sig.byte_range, file.size()) &&
                   static_cast<size_t>(sig.covered_end()) == file.size() &&
                   gap_is_only_the_signature(sig.byte_range, file);
  // Parsing the file twice and comparing every object is costly, so it is done only when the
  // signature does not cover the whole file. A range that fails the check gives no usable end to
  // cut at, and level stays "none".
  if (!c.covers_whole && byte_range_is_sane(sig.byte_range, file.size()))
    c.level = modification_level(file, sig.covered_end());
  return c;
}

// Opens the file and lists its signatures, or gives the failure answer's error text.
struct Opened {
  // Kept so that the checks slice the very bytes that were parsed, without reading the file again.
  std::string bytes;
  std::vector<pdfsig::EmbeddedSignature> signatures;
  // Empty means success, and then signatures holds at least one entry.
  std::string error;
};

// Common entry of all the verification methods: existence, then the refusal check, then reading
// and parsing. Exceptions from reading and parsing become error text, so callers only look at
// error.
Opened open_signed(const std::string& pdf_path) {
  pdfsig::quiet_podofo();
  Opened o;
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined is answered as not found instead
  // of throwing.
  if (pdf_path.empty() || !fs::exists(pdf_path, ec)) {
    o.error = "File not found";
    return o;
  }
  // A file nested deep enough to overflow the parser's recursion, or too large, is never parsed.
  if (auto refusal = pdfsig::pdf_file_refusal(pdf_path)) {
    o.error = *refusal;
    return o;
  }
  try {
    o.bytes = read_all(pdf_path);
    PdfMemDocument doc;
    load(doc, o.bytes);
    o.signatures = pdfsig::embedded_signatures(doc);
    // An unsigned PDF is reported as an error too, which spares the verify methods an empty list
    // and makes get_signature_count answer 0.
    if (o.signatures.empty()) o.error = "No signatures found";
  } catch (const PdfError& e) {
    o.error = failure_text(e);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  return o;
}

}  // namespace

// The document is valid only if each signature is sound. With two signatures, one of them broken,
// the answer is valid false, signature_count 2 and an entry for each. Later changes are not
// reported here; verify_integrity does that.
Json SignatureService::verify_signature(const std::string& pdf_path) const {
  Opened o = open_signed(pdf_path);
  if (!o.error.empty()) return Json{{"valid", false}, {"signatures", Json::array()}, {"error", o.error}};
  bool all_valid = true;
  Json entries = Json::array();
  for (const auto& sig : o.signatures) {
    // The try sits inside the loop so that one signature that cannot be checked gets its error
    // entry and the rest are still examined.
    try {
      const Check c = check_signature(sig, o.bytes);
      entries.push_back(Json{{"signer_name", sig.name.value_or("Unknown")},
                             {"signed_at", sig.signed_at && !sig.signed_at->empty() ? *sig.signed_at : "Unknown"},
                             {"reason", sig.reason.value_or("")},
                             {"location", sig.location.value_or("")},
                             {"valid", c.sound}});
      if (!c.sound) all_valid = false;
    } catch (const PdfError& e) {
      entries.push_back(
          Json{{"signer_name", "Unknown"}, {"signed_at", "Unknown"}, {"valid", false}, {"error", failure_text(e)}});
      all_valid = false;
    } catch (const std::exception& e) {
      entries.push_back(
          Json{{"signer_name", "Unknown"}, {"signed_at", "Unknown"}, {"valid", false}, {"error", e.what()}});
      all_valid = false;
    }
  }
  // Taken before entries is moved into the answer, because the moved-from array no longer has its
  // size.
  const size_t count = entries.size();
  return Json{{"valid", all_valid && count > 0}, {"signatures", std::move(entries)}, {"signature_count", count}};
}

// Here intact depends on soundness alone. Changes made after a sound signature leave it true and
// show up in covers_whole_document and modification_level, since a second party's signature is
// itself such a change.
Json SignatureService::verify_integrity(const std::string& pdf_path) const {
  Opened o = open_signed(pdf_path);
  if (!o.error.empty()) return Json{{"intact", false}, {"signatures", Json::array()}, {"error", o.error}};
  bool all_intact = true;
  Json entries = Json::array();
  for (const auto& sig : o.signatures) {
    // Besides building the entry it clears all_intact, so both catch branches mark the document as
    // not intact just by calling it.
    auto error_entry = [&](const std::string& text) {
      all_intact = false;
      return Json{{"field_name", sig.field_name.empty() ? "Unknown" : sig.field_name},
                  {"signer_name", "Unknown"},
                  {"intact", false},
                  {"covers_whole_document", false},
                  {"modification_level", "error"},
                  {"details", "Verification error: " + text}};
    };
    try {
      const Check c = check_signature(sig, o.bytes);
      // Soundness is tested first, as coverage says little about a broken signature. In a PDF
      // signed twice by incremental update, the first signature, if sound, reads "has subsequent
      // changes" and the last "not modified".
      std::string details = !c.sound         ? "Signature INVALID - document has been tampered with"
                            : c.covers_whole ? "Signature valid, document not modified"
                                             : "Signature valid, document has subsequent changes";
      if (!c.sound) all_intact = false;
      entries.push_back(Json{{"field_name", sig.field_name},
                             {"signer_name", sig.name.value_or("Unknown")},
                             {"intact", c.sound},
                             {"covers_whole_document", c.covers_whole},
                             {"modification_level", c.level},
                             {"details", details}});
    } catch (const PdfError& e) {
      entries.push_back(error_entry(failure_text(e)));
    } catch (const std::exception& e) {
      entries.push_back(error_entry(e.what()));
    }
  }
  const size_t count = entries.size();
  return Json{{"intact", all_intact}, {"signatures", std::move(entries)}, {"signature_count", count}};
}

// Counts signatures present, sound or not. A missing, refused, unreadable or unsigned file gives
// 0, so the caller cannot tell these cases apart.
int SignatureService::get_signature_count(const std::string& pdf_path) const {
  // The count needs no signature check.
  Opened o = open_signed(pdf_path);
  return o.error.empty() ? static_cast<int>(o.signatures.size()) : 0;
}

bool SignatureService::is_signed(const std::string& pdf_path) const { return get_signature_count(pdf_path) > 0; }

// Compares the count only, without checking validity. A required_signatures of 0 or less is met by
// any path, even one that cannot be read.
bool SignatureService::is_fully_signed(const std::string& pdf_path, int required_signatures) const {
  return get_signature_count(pdf_path) >= required_signatures;
}

}  // namespace nubelia
