#pragma once
// Machine fingerprint and the 16-digit AEAT installation number derived from it.
//
// A few identifiers of the machine are read, labelled, sorted, joined and hashed, so the
// same machine gives the same number in every process without anything being stored.
// Probes read only what the user may read: no privilege is asked for, and every outside
// command runs from an absolute path with an argument list and a time-out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nubelia {

// The operating system's name as "Linux", "Windows", "Darwin", "FreeBSD"...
std::string platform_system_name();

// Where the probes look. The defaults are the real sources; tests point them elsewhere.
struct MachineIdSources {
  std::filesystem::path machine_id_file = "/etc/machine-id";
  std::filesystem::path dmi_uuid_file = "/sys/class/dmi/id/product_uuid";
  std::filesystem::path cpuinfo_file = "/proc/cpuinfo";
  std::filesystem::path net_class_dir = "/sys/class/net";
  std::filesystem::path system_profiler = "/usr/sbin/system_profiler";
  std::filesystem::path sysctl = "/usr/sbin/sysctl";
  std::filesystem::path powershell = default_powershell_path();
  std::chrono::milliseconds short_timeout{5000};      // sysctl, PowerShell
  std::chrono::milliseconds profiler_timeout{10000};  // system_profiler

  static std::filesystem::path default_powershell_path();
};

class HardwareFingerprint {
 public:
  HardwareFingerprint();
  explicit HardwareFingerprint(MachineIdSources sources, std::string platform = platform_system_name());
  virtual ~HardwareFingerprint() = default;

  // 32 lower-case hex digits; computed at the first call and kept. Errors reach the caller.
  std::string get_fingerprint();
  // 16 decimal digits, 1000000000000000 to 9999999999999999.
  std::string get_installation_number();

  std::vector<std::string> get_windows_identifiers();
  std::vector<std::string> get_macos_identifiers();
  std::vector<std::string> get_linux_identifiers();

  // Probes: a text, or nullopt when the source has nothing usable. They never throw.
  virtual std::optional<std::string> get_linux_machine_id();
  virtual std::optional<std::string> get_linux_dmi_uuid();
  virtual std::optional<std::string> get_linux_cpu_id();
  virtual std::optional<std::string> get_windows_machine_guid();
  virtual std::optional<std::string> get_windows_cpu_id();
  virtual std::optional<std::string> get_windows_system_uuid();
  virtual std::optional<std::string> get_windows_motherboard_serial();
  virtual std::optional<std::string> powershell_cim_query(const std::string& cim_class, const std::string& prop);
  virtual std::optional<std::string> get_macos_hardware_uuid();
  virtual std::optional<std::string> get_macos_serial_number();
  virtual std::optional<std::string> get_macos_model_identifier();
  virtual std::optional<std::string> get_mac_address();

  // Sorted, joined with "|", SHA-256, first 32 hex digits.
  static std::string fingerprint_of(std::vector<std::string> components);
  // (fingerprint read as a base-16 number) mod 9e15 + 1e15, in decimal.
  static std::string installation_number_of(const std::string& fingerprint);
  // 12 lower-case hex digits of a 48-bit address; nullopt when its multicast bit is set.
  static std::optional<std::string> mac_address_text(std::uint64_t address);

 protected:
  // The 48-bit hardware address the MAC probe reports, or nullopt when none is found.
  virtual std::optional<std::uint64_t> hardware_address();

 private:
  std::optional<std::string> profiler_value(const std::string& phrase, const char* failure_prefix);

  MachineIdSources sources_;
  std::string platform_;
  std::mutex mu_;
  std::string cached_fingerprint_;
};

}  // namespace nubelia
