/*
 * Turns the two parties of an invoice into JSON dictionaries and back. The fields that issuer and
 * recipient share go through one pair of helpers, write_common and read_common, and the issuer
 * then adds its regime key and manager flag. The two helpers mirror each other: what one leaves
 * out or writes as empty, the other must read back as the same default, so change them together.
 */
#include "models/parties.h"

#include <cctype>

namespace nubelia {
namespace {

using namespace model_values;

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

void write_common(const PartyDetails& p, Json& d) {
  d["name"] = p.name;
  d["address"] = p.address;
  d["nif"] = p.nif;
  // An absent e-mail or phone is written as the empty text, which contact() reads back as none.
  d["email"] = p.email.value_or("");
  d["phone"] = p.phone.value_or("");
  if (present(p.postal_code)) d["postal_code"] = *p.postal_code;
  if (present(p.town)) d["town"] = *p.town;
  if (present(p.province)) d["province"] = *p.province;
  // Left out only when it is "ESP", the value read_common gives a missing key. An absent code
  // differs from "ESP" and so is written too; left out, it would read back as Spain.
  if (p.country_code != std::optional<std::string>("ESP")) d["country_code"] = text_or_null(p.country_code);
  if (present(p.person_type)) d["person_type"] = *p.person_type;
  if (present(p.first_surname)) d["first_surname"] = *p.first_surname;
  if (present(p.second_surname)) d["second_surname"] = *p.second_surname;
}

// E-mail and phone: a null, empty, false or zero value means none.
std::optional<std::string> contact(const Json& d, const char* key) {
  const Json* v = find(d, key);
  if (!v || !truthy(*v)) return std::nullopt;
  return printed(*v);
}

void read_common(const Json& d, PartyDetails& p, const char* what) {
  require_object(d, what);
  p.name = text(d, "name");
  p.address = text(d, "address");
  p.nif = text(d, "nif");
  p.email = contact(d, "email");
  p.phone = contact(d, "phone");
  p.postal_code = opt_text(d, "postal_code");
  p.town = opt_text(d, "town");
  p.province = opt_text(d, "province");
  p.country_code = find(d, "country_code") ? opt_text(d, "country_code") : std::optional<std::string>("ESP");
  p.person_type = opt_text(d, "person_type");
  p.first_surname = opt_text(d, "first_surname");
  p.second_surname = opt_text(d, "second_surname");
}

// Cuts blanks from both ends; a text of blanks only gives the empty text. The casts are needed
// because isspace is undefined for negative values, which bytes of accented letters can be where
// char is signed.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

Json Recipient::to_dict() const {
  Json d = Json::object();
  write_common(*this, d);
  return d;
}

Recipient Recipient::from_dict(const Json& d) {
  Recipient r;
  read_common(d, r, "recipient");
  return r;
}

Json Issuer::to_dict() const {
  Json d = Json::object();
  write_common(*this, d);
  // from_dict can leave the key empty, when a text of blanks is trimmed to nothing, so the
  // fallback to "01" is applied here as well.
  d["default_clave_regimen"] = default_clave_regimen.empty() ? std::string("01") : default_clave_regimen;
  d["is_manager"] = is_manager;
  return d;
}

Issuer Issuer::from_dict(const Json& d) {
  Issuer i;
  read_common(d, i, "issuer");
  const Json* key = find(d, "default_clave_regimen");
  if (!key || key->is_null() || (key->is_string() && key->get_ref<const std::string&>().empty())) {
    i.default_clave_regimen = "01";
  } else {
    // A single digit is the short form of a two-digit key ("1" -> "01"); anything else
    // is kept as given.
    std::string k = trim(printed(*key));
    // Runs on the trimmed text, so " 5 " becomes "05", while "10" keeps its two digits.
    if (k.size() == 1 && std::isdigit(static_cast<unsigned char>(k[0]))) k = "0" + k;
    i.default_clave_regimen = k;
  }
  const Json* mgr = find(d, "is_manager");
  i.is_manager = mgr && truthy(*mgr);
  return i;
}

}  // namespace nubelia
