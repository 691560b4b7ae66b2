/*
 * Derives a stable identity for the machine it runs on. get_fingerprint picks a probe group by the
 * platform string, adds the network address and passes the labelled texts to fingerprint_of, which
 * sorts and hashes them; installation_number_of then reduces that hex text to a decimal number. A
 * probe that finds nothing is left out of the hash, so a source that appears or disappears changes
 * the result. The fingerprint is kept in the object, under a mutex, after the first computation.
 * The single probes are virtual, so a subclass can replace one source and leave the rest.
 */
#include "utils/hardware_fingerprint.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/command_runner.h"
#include "utils/digest.h"
#include "utils/logging.h"
#include "utils/text.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#pragma comment(lib, "iphlpapi.lib")
#else
#include <sys/utsname.h>
#endif

#ifdef __APPLE__
#include <ifaddrs.h>
#include <net/if_dl.h>
#include <net/if_types.h>
#include <sys/socket.h>
#endif

#ifdef __linux__
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#endif

namespace nubelia {
namespace fs = std::filesystem;
namespace {

auto logger() { return get_logger("services.hardware_fingerprint"); }

// rfind limited to position 0 can match at the start and nowhere else, so the rest of the text is
// not searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whole file; throws when it cannot be opened or read.
std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream ss;
  // Copies up to the end of the stream without asking for a size, which suits /proc and /sys
  // files, whose reported size is not their content length. An empty file marks ss as failed but
  // not in as bad, so it gives an empty text and no exception.
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return ss.str();
}

// The value of one hexadecimal digit, either case; none for any other character.
std::optional<std::uint64_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Packs the digits into a 48-bit number, the first pair highest: "52:54:00:12:34:56" becomes
// 0x525400123456. Colons and dashes are skipped wherever they stand; any other non-hex character
// gives nullopt.
std::optional<std::uint64_t> parse_mac(const std::string& text) {
  std::uint64_t value = 0;
  int digits = 0;
  for (char c : strip(text)) {
    if (c == ':' || c == '-') continue;
    const auto d = hex_digit(c);
    if (!d) return std::nullopt;
    value = (value << 4) | *d;
    ++digits;
  }
  // Longer input may have pushed its first digits out of value, so the digit count, not the value,
  // decides whether the text was an address.
  if (digits != 12) return std::nullopt;
  return value;
}

#ifdef __linux__
// The address burnt into the card, which stays put when the visible one is randomised.
std::optional<std::uint64_t> permanent_address(const std::string& ifname) {
  // IFNAMSIZ counts the terminating zero, so a name that fills the whole field is too long. The
  // zero-filled ifr below supplies the terminator that memcpy leaves out.
  if (ifname.size() >= IFNAMSIZ) return std::nullopt;
  // No traffic passes through this socket; it is just the descriptor that ioctl needs to reach the
  // interface.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // ethtool_perm_addr followed by room for the address bytes.
  alignas(ethtool_perm_addr) unsigned char raw[sizeof(ethtool_perm_addr) + 32] = {};
  auto* req = reinterpret_cast<ethtool_perm_addr*>(raw);
  req->cmd = ETHTOOL_GPERMADDR;
  // Goes in as the room behind the header and comes back as the length of the address found, hence
  // the comparison with 6 after the call.
  req->size = 32;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
  ifr.ifr_data = reinterpret_cast<char*>(raw);
  int rc = ioctl(fd, SIOCETHTOOL, &ifr);
  close(fd);
  if (rc != 0 || req->size != 6) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < 6; ++i) value = (value << 8) | raw[sizeof(ethtool_perm_addr) + i];
  // All zeros stands for no permanent address; nullopt sends hardware_address on to the files
  // under net_class_dir.
  if (value == 0) return std::nullopt;
  return value;
}
#endif

}  // namespace

std::string platform_system_name() {
#ifdef _WIN32
  return "Windows";
#else
  utsname u{};
  // The names fixed at compile time below serve only when uname fails.
  if (uname(&u) == 0) return u.sysname;
#ifdef __APPLE__
  return "Darwin";
#else
  return "Linux";
#endif
#endif
}

fs::path MachineIdSources::default_powershell_path() {
#ifdef _WIN32
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and the size it needs when the buffer is too small;
  // both cases take the fixed path. On success n leaves out the terminator, so it is the exact
  // length of the text.
  fs::path system32 = (n > 0 && n < MAX_PATH) ? fs::path(std::wstring(dir, n)) : fs::path(L"C:\\Windows\\System32");
  return system32 / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
#else
  return "/usr/bin/pwsh";  // not used outside Windows
#endif
}

HardwareFingerprint::HardwareFingerprint() : HardwareFingerprint(MachineIdSources{}) {}

HardwareFingerprint::HardwareFingerprint(MachineIdSources sources, std::string platform)
    : sources_(std::move(sources)), platform_(std::move(platform)) {}

// The lock covers the cache, not the probes, which may wait seconds for outside commands. Threads
// that arrive together before the first result may therefore each run the probes and store their
// result. If something throws, the cache stays empty and the next call starts again.
std::string HardwareFingerprint::get_fingerprint() {
  {
    std::lock_guard lock(mu_);
    // Empty means "not computed yet"; a finished fingerprint has 32 digits, so the two cannot be
    // confused.
    if (!cached_fingerprint_.empty()) return cached_fingerprint_;
  }
  std::vector<std::string> components;
  if (platform_ == "Windows")
    components = get_windows_identifiers();
  else if (platform_ == "Darwin")
    components = get_macos_identifiers();
  else
    components = get_linux_identifiers();
  if (auto mac = get_mac_address(); mac && !mac->empty()) components.push_back("mac:" + *mac);

  std::string fp = fingerprint_of(std::move(components));
  {
    std::lock_guard lock(mu_);
    cached_fingerprint_ = fp;
  }
  // Logs the first 8 of the 32 digits, enough to compare two runs without writing the whole
  // identifier to the log.
  logger()->debug("Generated hardware fingerprint: {}...", fp.substr(0, 8));
  return fp;
}

std::string HardwareFingerprint::get_installation_number() { return installation_number_of(get_fingerprint()); }

// Sorting makes the result independent of probe order: {"mid:b", "cpu:a"} is hashed as
// "cpu:a|mid:b". The labels, the separator and the cut to 32 digits are all part of the identity;
// changing one gives existing machines a new fingerprint and a new installation number.
std::string HardwareFingerprint::fingerprint_of(std::vector<std::string> components) {
  std::sort(components.begin(), components.end());
  std::string joined;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) joined += '|';
    joined += components[i];
  }
  return sha256_hex(joined).substr(0, 32);
}

// Takes the remainder digit by digit, because 32 hex digits are 128 bits and do not fit a 64-bit
// integer. "ff" goes 15, then 15 * 16 + 15 = 255, and gives 1000000000000255.
std::string HardwareFingerprint::installation_number_of(const std::string& fingerprint) {
  constexpr std::uint64_t kRange = 9000000000000000ULL;
  constexpr std::uint64_t kLowest = 1000000000000000ULL;
  // Without this check an empty text would pass the loop untouched and yield the lowest number,
  // 1000000000000000, as if it were a real machine's.
  if (fingerprint.empty()) throw std::invalid_argument("empty machine fingerprint");
  std::uint64_t rem = 0;
  // One hex digit at a time: 16 * kRange stays well below 2^63.
  for (char c : fingerprint) {
    const auto d = hex_digit(c);
    if (!d) throw std::invalid_argument("machine fingerprint is not hexadecimal: " + fingerprint);
    rem = (rem * 16 + *d) % kRange;
  }
  // rem lies between 0 and kRange - 1, so adding kLowest gives 16 digits without leading zeros, at
  // most 9999999999999999.
  return std::to_string(rem + kLowest);
}

// Bits above the 48 of an address are dropped first. The multicast flag is the lowest bit of the
// first byte, which is bit 40 here: 0x01005e000001 starts with byte 01 and is refused,
// 0x525400123456 starts with 52 and is written "525400123456".
std::optional<std::string> HardwareFingerprint::mac_address_text(std::uint64_t address) {
  address &= 0xFFFFFFFFFFFFULL;
  if (address & (1ULL << 40)) return std::nullopt;  // multicast bit: not a host's own address
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(address));
  return std::string(buf);
}

// ----- per platform ----------------------------------------------------------------------

namespace {

// "label:value" for every probe that found something; empty results add nothing.
std::vector<std::string> labelled(std::initializer_list<std::pair<const char*, std::optional<std::string>>> found) {
  std::vector<std::string> out;
  for (const auto& [label, value] : found) {
    // The label keeps equal texts from different probes apart in the hash. Dropping empty values
    // means a blank source counts the same as a missing one.
    if (value && !value->empty()) out.push_back(label + *value);
  }
  return out;
}

}  // namespace

// Probes run in this order; their results are sorted afterwards, so order never matters.
std::vector<std::string> HardwareFingerprint::get_windows_identifiers() {
  auto guid = get_windows_machine_guid();
  auto cpu = get_windows_cpu_id();
  auto uuid = get_windows_system_uuid();
  auto board = get_windows_motherboard_serial();
  return labelled({{"wguid:", guid}, {"cpu:", cpu}, {"uuid:", uuid}, {"mb:", board}});
}

std::vector<std::string> HardwareFingerprint::get_macos_identifiers() {
  auto hw = get_macos_hardware_uuid();
  auto serial = get_macos_serial_number();
  auto model = get_macos_model_identifier();
  // The model is shared by all Macs of that kind; it is the UUID and the serial number that tell
  // two of them apart.
  return labelled({{"hwuuid:", hw}, {"serial:", serial}, {"model:", model}});
}

std::vector<std::string> HardwareFingerprint::get_linux_identifiers() {
  auto mid = get_linux_machine_id();
  auto dmi = get_linux_dmi_uuid();
  auto cpu = get_linux_cpu_id();
  return labelled({{"mid:", mid}, {"dmi:", dmi}, {"cpu:", cpu}});
}

// ----- Linux -----------------------------------------------------------------------------

std::optional<std::string> HardwareFingerprint::get_linux_machine_id() {
  try {
    // A blank file gives an empty text rather than nullopt here; labelled drops it later.
    return strip(read_text_file(sources_.machine_id_file));
  } catch (const std::exception& e) {
    logger()->debug("Could not get Linux machine ID: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> HardwareFingerprint::get_linux_dmi_uuid() {
  // The file is readable by root only on most systems; an ordinary user simply goes
  // without it rather than being asked for a password.
  std::ifstream in(sources_.dmi_uuid_file, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + sources_.dmi_uuid_file.string());
    std::string value = strip(ss.str());
    // Empty or all-F: firmware that left the field unset.
    if (value.empty() || starts_with(value, "FFFFF")) return std::nullopt;
    return value;
  } catch (const std::exception& e) {
    logger()->debug("Could not get DMI UUID: {}", e.what());
    return std::nullopt;
  }
}

// The first line that starts with either word wins, whichever comes first in the file, so with
// several processors only the first one is read. The match is case-sensitive and anchored at the
// line's start.
std::optional<std::string> HardwareFingerprint::get_linux_cpu_id() {
  try {
    std::ifstream in(sources_.cpuinfo_file);
    if (!in) throw std::runtime_error("cannot open " + sources_.cpuinfo_file.string());
    std::string line;
    while (std::getline(in, line)) {
      if (!starts_with(line, "Serial") && !starts_with(line, "model name")) continue;
      auto colon = line.find(':');
      if (colon == std::string::npos) throw std::runtime_error("no ':' in line: " + line);
      auto next = line.find(':', colon + 1);
      // Takes the text between the first and the second colon: "model name : A: B" gives "A".
      // Reading on to the end of the line would change the fingerprint of machines whose value
      // contains a colon.
      return strip(line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1));
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    logger()->debug("Could not get Linux CPU ID: {}", e.what());
    return std::nullopt;
  }
}

// ----- Windows ---------------------------------------------------------------------------

std::optional<std::string> HardwareFingerprint::get_windows_machine_guid() {
#ifdef _WIN32
  HKEY key = nullptr;
  LONG rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) {
    logger()->debug("Could not get Windows Machine GUID: RegOpenKeyEx error {}", rc);
    return std::nullopt;
  }
  wchar_t buf[256];
  DWORD size = sizeof buf;
  DWORD type = 0;
  rc = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(key);
  // A value that is too long for buf makes the query fail with an error code, so a shortened GUID
  // is not used.
  if (rc != ERROR_SUCCESS || type != REG_SZ) {
    logger()->debug("Could not get Windows Machine GUID: RegQueryValueEx error {}", rc);
    return std::nullopt;
  }
  // size is in bytes and may include the terminator. The zeros are removed below, since one left
  // in the text would become part of the hashed component.
  std::wstring wide(buf, size / sizeof(wchar_t));
  while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
  return fs::path(wide).string();
#else
  return std::nullopt;
#endif
}

// Both arguments become part of PowerShell source text without quoting, so pass fixed names as the
// callers here do. A non-zero exit status or empty output gives nullopt without a log entry; an
// exception is logged and gives nullopt too.
std::optional<std::string> HardwareFingerprint::powershell_cim_query(const std::string& cim_class,
                                                                     const std::string& prop) {
  try {
    std::string query = "(Get-CimInstance -ClassName " + cim_class + ")." + prop;
    auto res = run_command({sources_.powershell.string(), "-NoProfile", "-Command", query}, sources_.short_timeout);
    if (res.exit_status != 0) return std::nullopt;
    std::string value = strip(res.output);
    if (value.empty()) return std::nullopt;
    return value;
  } catch (const std::exception& e) {
    logger()->debug("PowerShell CIM query {}.{} failed: {}", cim_class, prop, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> HardwareFingerprint::get_windows_cpu_id() {
  auto v = powershell_cim_query("Win32_Processor", "ProcessorId");
  // A value equal to the property's own name is taken as a heading, not as an identifier.
  if (!v || v->empty() || *v == "ProcessorId") return std::nullopt;
  return v;
}

std::optional<std::string> HardwareFingerprint::get_windows_system_uuid() {
  auto v = powershell_cim_query("Win32_ComputerSystemProduct", "UUID");
  if (!v || v->empty() || *v == "UUID" || starts_with(*v, "FFFFF")) return std::nullopt;
  return v;
}

// Boards without a serial number often report one of these filler texts, which would be the same
// on many machines. The comparison is exact, including case, so a new filler needs its own entry.
std::optional<std::string> HardwareFingerprint::get_windows_motherboard_serial() {
  auto v = powershell_cim_query("Win32_BaseBoard", "SerialNumber");
  if (!v || v->empty()) return std::nullopt;
  for (const char* placeholder : {"None", "N/A", "Default string", "To be filled by O.E.M."}) {
    if (*v == placeholder) return std::nullopt;
  }
  return v;
}

// ----- macOS -----------------------------------------------------------------------------

std::optional<std::string> HardwareFingerprint::profiler_value(const std::string& phrase, const char* failure_prefix) {
  try {
    auto res = run_command({sources_.system_profiler.string(), "SPHardwareDataType"}, sources_.profiler_timeout);
    if (res.exit_status != 0) return std::nullopt;
    std::istringstream lines(res.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(phrase) == std::string::npos) continue;
      auto colon = line.rfind(':');
      // Cuts at the last colon, so "Serial Number (system): X1" gives "X1". A matching line
      // without a colon is returned whole.
      return strip(colon == std::string::npos ? line : line.substr(colon + 1));
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    logger()->debug("{}{}", failure_prefix, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> HardwareFingerprint::get_macos_hardware_uuid() {
  return profiler_value("Hardware UUID", "Could not get macOS Hardware UUID: ");
}

std::optional<std::string> HardwareFingerprint::get_macos_serial_number() {
  return profiler_value("Serial Number", "Could not get macOS serial number: ");
}

std::optional<std::string> HardwareFingerprint::get_macos_model_identifier() {
  try {
    // With -n sysctl prints the value without its name, so the output needs no parsing beyond
    // trimming.
    auto res = run_command({sources_.sysctl.string(), "-n", "hw.model"}, sources_.short_timeout);
    if (res.exit_status != 0) return std::nullopt;
    return strip(res.output);
  } catch (const std::exception& e) {
    logger()->debug("Could not get macOS model identifier: {}", e.what());
    return std::nullopt;
  }
}

// ----- network hardware address ----------------------------------------------------------

std::optional<std::string> HardwareFingerprint::get_mac_address() {
  try {
    auto address = hardware_address();
    if (!address) return std::nullopt;
    return mac_address_text(*address);
  } catch (const std::exception& e) {
    logger()->debug("Could not get MAC address: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::uint64_t> HardwareFingerprint::hardware_address() {
#if defined(_WIN32)
  // Physical adapters in the order Windows lists them, first one with an address.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  ULONG rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size);
  // On overflow size holds the room needed. Resizing may move the buffer, so list must be taken
  // from it again. There is one retry; a second overflow is thrown like any other error.
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buf.resize(size);
    list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size);
  }
  if (rc != NO_ERROR) throw std::runtime_error("GetAdaptersAddresses error " + std::to_string(rc));
  std::vector<std::pair<std::string, std::uint64_t>> found;
  for (auto* a = list; a; a = a->Next) {
    if (a->PhysicalAddressLength != 6 || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    std::uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | a->PhysicalAddress[i];
    if (v != 0) found.emplace_back(a->AdapterName, v);
  }
  // Pairs compare by adapter name first, so the choice does not depend on the order in which the
  // system lists the adapters.
  std::sort(found.begin(), found.end());
  if (found.empty()) return std::nullopt;
  return found.front().second;
#elif defined(__APPLE__)
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw std::runtime_error("getifaddrs failed");
  std::vector<std::pair<std::string, std::uint64_t>> found;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_LINK) continue;
    // For AF_LINK entries the address structure is a sockaddr_dl; LLADDR finds the hardware
    // address behind the interface name stored in it.
    auto* dl = reinterpret_cast<sockaddr_dl*>(a->ifa_addr);
    if (dl->sdl_type != IFT_ETHER || dl->sdl_alen != 6) continue;
    auto* bytes = reinterpret_cast<const unsigned char*>(LLADDR(dl));
    std::uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | bytes[i];
    if (v != 0) found.emplace_back(a->ifa_name, v);
  }
  // The names and addresses have been copied into found by now, so the list can be released before
  // choosing.
  freeifaddrs(list);
  std::sort(found.begin(), found.end());
  if (found.empty()) return std::nullopt;
  return found.front().second;
#else
  // Physical interfaces only (virtual ones such as bridges, tunnels and containers'
  // pairs come and go), in name order, so an unchanged machine picks the same one.
  std::error_code ec;
  if (!fs::is_directory(sources_.net_class_dir, ec)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sources_.net_class_dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path dir = sources_.net_class_dir / name;
    // The "device" entry is present for interfaces backed by a device, which is how virtual ones
    // are told apart.
    if (name == "lo" || !fs::exists(dir / "device", ec)) continue;
    std::optional<std::uint64_t> value;
#ifdef __linux__
    value = permanent_address(name);
#endif
    if (!value) {
      // A visible address that is random or set by software is no identifier.
      std::string assign;
      try {
        assign = strip(read_text_file(dir / "addr_assign_type"));
      } catch (const std::exception&) {
      }
      // "0" marks a permanent address. If the file cannot be read, assign stays empty and the
      // visible address is still tried.
      if (!assign.empty() && assign != "0") continue;
      try {
        value = parse_mac(read_text_file(dir / "address"));
      } catch (const std::exception&) {
        continue;
      }
    }
    // A malformed or all-zero address does not end the search; the loop goes on to the next name.
    if (value && *value != 0) return value;
  }
  return std::nullopt;
#endif
}

}  // namespace nubelia
