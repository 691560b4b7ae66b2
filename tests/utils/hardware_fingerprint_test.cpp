/*
 * Checks how facts about a machine become a fingerprint and then an installation number. Probe
 * answers turn into prefixed components, which are sorted, joined, hashed and cut to 32 hex
 * digits; that value is then mapped onto sixteen decimal digits. FakeProbes replaces the probes
 * with fixed answers to test the composing, caching and platform choice, while the probe tests run
 * the real methods over files and shell scripts in a temporary folder. One test uses the real
 * machine and starts this test program again to compare numbers between processes.
 */
#include "utils/hardware_fingerprint.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "utils/digest.h"

using namespace nubelia;
using nubelia::test::TempDir;
using nubelia::test::write_file;
namespace fs = std::filesystem;

namespace {

// Sources that point at nothing, so only what a test sets up is found.
MachineIdSources empty_sources(const TempDir& dir) {
  // The paths are only named here, not created, so each probe starts from a missing file or
  // program. A test then creates just the ones it needs, and the folder has to outlive the
  // probing.
  MachineIdSources s;
  s.machine_id_file = dir / "machine-id";
  s.dmi_uuid_file = dir / "product_uuid";
  s.cpuinfo_file = dir / "cpuinfo";
  s.net_class_dir = dir / "net";
  s.system_profiler = dir / "system_profiler";
  s.sysctl = dir / "sysctl";
  s.powershell = dir / "powershell";
  return s;
}

// The first line and the execute permission let the file be started directly as a program, in
// place of the real tool.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Fixed probe answers, counting how often the probes run.
class FakeProbes : public HardwareFingerprint {
 public:
  using HardwareFingerprint::HardwareFingerprint;
  // A key that is absent and a key holding nullopt both read as no answer; an empty string is a
  // different case, a probe that answered with nothing in it.
  std::map<std::string, std::optional<std::string>> answers;
  int calls = 0;

  // Counts the call before the lookup, so probes without an answer are counted too.
  std::optional<std::string> answer(const std::string& key) {
    ++calls;
    auto it = answers.find(key);
    return it == answers.end() ? std::nullopt : it->second;
  }
  std::optional<std::string> get_linux_machine_id() override { return answer("mid"); }
  std::optional<std::string> get_linux_dmi_uuid() override { return answer("dmi"); }
  std::optional<std::string> get_linux_cpu_id() override { return answer("cpu"); }
  std::optional<std::string> get_windows_machine_guid() override { return answer("wguid"); }
  std::optional<std::string> get_macos_hardware_uuid() override { return answer("hwuuid"); }
  std::optional<std::string> get_macos_serial_number() override { return answer("serial"); }
  std::optional<std::string> get_macos_model_identifier() override { return answer("model"); }
  std::optional<std::string> get_mac_address() override { return answer("mac"); }
  // Answers under class and property, such as Win32_BaseBoard.SerialNumber. The Windows methods
  // built on this query are not overridden, so their own rejection rules still run on the fixed
  // answers.
  std::optional<std::string> powershell_cim_query(const std::string& cls, const std::string& prop) override {
    return answer(cls + "." + prop);
  }
};

}  // namespace

// The fingerprint is read as one hexadecimal number, reduced modulo 9e15 and raised by 1e15, which
// keeps the result between 1000000000000000 and 9999999999999999. For example, 3ff2e795f50005 is
// twice 9e15 plus 5, so it gives 1000000000000005. Different fingerprints can therefore share a
// number, as zero and 9e15 do.
TEST(InstallationNumber, MapsFingerprintsOntoSixteenDigits) {
  struct Case {
    std::string fingerprint;
    std::string number;
  } cases[] = {
      {std::string(32, '0'), "1000000000000000"},
      {std::string(32, 'f'), "7607431768211455"},
      {"e3b0c44298fc1c149afbf4c8996fb924", "1472538583578916"},
      // 9e15 itself wraps to the lowest number; one below it gives the highest.
      {"0000000000000000001ff973cafa8000", "1000000000000000"},
      {"0000000000000000001ff973cafa7fff", "9999999999999999"},
      {"0000000000000000003ff2e795f50005", "1000000000000005"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HardwareFingerprint::installation_number_of(c.fingerprint), c.number) << c.fingerprint;
  }
  EXPECT_THROW(HardwareFingerprint::installation_number_of("xyz"), std::invalid_argument);
}

// The inputs are digests of the texts 0 to 199, so they look random but are the same on each run
// and a failure can be repeated.
TEST(InstallationNumber, AlwaysSixteenDigitsWithoutLeadingZero) {
  std::regex form("[1-9][0-9]{15}");
  for (int i = 0; i < 200; ++i) {
    auto fp = sha256_hex(std::to_string(i)).substr(0, 32);
    EXPECT_TRUE(std::regex_match(HardwareFingerprint::installation_number_of(fp), form)) << fp;
  }
}

// Probe order must not matter, or reordering the probes would give a machine a new number. The
// separator is part of the hashed text, so changing it would do the same. An empty list hashes the
// empty text.
TEST(MachineFingerprint, SortsComponentsBeforeHashing) {
  std::string expected = sha256_hex("cpu:x|dmi:y|mac:z|mid:w").substr(0, 32);
  EXPECT_EQ(HardwareFingerprint::fingerprint_of({"mid:w", "dmi:y", "cpu:x", "mac:z"}), expected);
  EXPECT_EQ(HardwareFingerprint::fingerprint_of({"mac:z", "cpu:x", "mid:w", "dmi:y"}), expected);
  EXPECT_EQ(HardwareFingerprint::fingerprint_of({}), "e3b0c44298fc1c149afbf4c8996fb924");
}

TEST(MachineFingerprint, ComputedOnceAndKept) {
  FakeProbes fp(MachineIdSources{}, "Linux");
  fp.answers = {{"mid", "abc"}, {"cpu", "Intel"}, {"mac", "001a2b3c4d5e"}};
  auto first = fp.get_fingerprint();
  int calls_after_first = fp.calls;
  // The dmi probe has no answer here and leaves no trace in the expected components.
  EXPECT_EQ(first, HardwareFingerprint::fingerprint_of({"mid:abc", "cpu:Intel", "mac:001a2b3c4d5e"}));
  EXPECT_EQ(fp.get_fingerprint(), first);
  // Compared with the count after the first call, not with a fixed number, so adding a probe does
  // not break the test; only probing again does.
  EXPECT_EQ(fp.calls, calls_after_first);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}")));
}

// An empty answer is dropped just like a missing one. A bare "mid:" or "mac:" would otherwise be
// hashed and change the fingerprint.
TEST(MachineFingerprint, EmptyResultsAddNoComponent) {
  FakeProbes fp(MachineIdSources{}, "Linux");
  fp.answers = {{"mid", ""}, {"dmi", std::nullopt}, {"cpu", "Intel"}, {"mac", ""}};
  EXPECT_EQ(fp.get_fingerprint(), HardwareFingerprint::fingerprint_of({"cpu:Intel"}));
}

// All machines on which no probe answers share this one fingerprint and so this one installation
// number.
TEST(MachineFingerprint, NothingFoundGivesTheDigestOfTheEmptyText) {
  FakeProbes fp(MachineIdSources{}, "Linux");
  EXPECT_EQ(fp.get_fingerprint(), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(fp.get_installation_number(), "1472538583578916");
}

// Darwin and Windows have groups of their own; the other names tried, lower-case linux among them,
// get the Linux group.
TEST(MachineFingerprint, PlatformChoosesTheProbeGroup) {
  struct Case {
    std::string platform;
    std::vector<std::string> components;
  } cases[] = {
      {"Linux", {"mid:m", "dmi:d", "cpu:c", "mac:a"}},
      {"FreeBSD", {"mid:m", "dmi:d", "cpu:c", "mac:a"}},
      {"linux", {"mid:m", "dmi:d", "cpu:c", "mac:a"}},
      {"Darwin", {"hwuuid:h", "serial:s", "model:o", "mac:a"}},
      {"Windows", {"wguid:g", "cpu:P1", "uuid:U1", "mb:B1", "mac:a"}},
  };
  for (const auto& c : cases) {
    FakeProbes fp(MachineIdSources{}, c.platform);
    // Answers for all platforms are present each time, so a probe from the wrong group would add a
    // component and change the digest. On Windows the cpu component must come from the processor
    // query, P1, and not from the Linux answer c.
    fp.answers = {{"mid", "m"},
                  {"dmi", "d"},
                  {"cpu", "c"},
                  {"hwuuid", "h"},
                  {"serial", "s"},
                  {"model", "o"},
                  {"wguid", "g"},
                  {"Win32_Processor.ProcessorId", "P1"},
                  {"Win32_ComputerSystemProduct.UUID", "U1"},
                  {"Win32_BaseBoard.SerialNumber", "B1"},
                  {"mac", "a"}};
    EXPECT_EQ(fp.get_fingerprint(), HardwareFingerprint::fingerprint_of(c.components)) << c.platform;
  }
}

// The number a new process derives on this machine is the one this process derived.
TEST(MachineFingerprint, InstallationNumberStableAcrossProcesses) {
  const char* child_flag = "NUBELIA_PRINT_INSTALLATION_NUMBER";
  // The test doubles as its own child program. With the variable set it prints the number and
  // returns before the part that starts processes; without that return each child would start
  // further children.
  if (std::getenv(child_flag)) {
    std::printf("INSTALLATION=%s\n", HardwareFingerprint().get_installation_number().c_str());
    return;
  }
  std::string mine = HardwareFingerprint().get_installation_number();
  EXPECT_TRUE(std::regex_match(mine, std::regex("[1-9][0-9]{15}")));
  // The link leads to the running test program itself, so parent and child run the same code. It
  // exists on Linux only.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  ::setenv(child_flag, "1", 1);
  std::vector<std::string> seen;
  for (int run = 0; run < 2; ++run) {
    // The filter has to spell this test's suite and name exactly. After a rename that misses it,
    // the child runs no test, prints no number and the search below fails.
    auto res =
        nubelia::test::run_process({self, "--gtest_filter=MachineFingerprint.InstallationNumberStableAcrossProcesses"});
    std::smatch m;
    // The number is picked out by its label because the child's output also holds the test
    // framework's own lines.
    ASSERT_TRUE(std::regex_search(res.out, m, std::regex("INSTALLATION=([0-9]+)"))) << res.out << res.err;
    seen.push_back(m[1]);
  }
  ::unsetenv(child_flag);
  EXPECT_EQ(seen[0], mine);
  EXPECT_EQ(seen[1], mine);
}

// ----- Linux probes over files of the test's own -----------------------------------------

TEST(LinuxProbes, MachineId) {
  TempDir dir;
  HardwareFingerprint fp(empty_sources(dir), "Linux");
  EXPECT_EQ(fp.get_linux_machine_id(), std::nullopt);  // missing file
  write_file(dir / "machine-id", "");
  // An empty file gives an empty text, not nullopt; it is the fingerprint that leaves such a
  // component out. The same object sees each new content, so the probe reads the file on every
  // call.
  EXPECT_EQ(fp.get_linux_machine_id(), std::optional<std::string>(""));
  write_file(dir / "machine-id", "  0123abcd\n");
  EXPECT_EQ(fp.get_linux_machine_id(), std::optional<std::string>("0123abcd"));
}

// The first line that starts with Serial or model name decides, in file order, even if a better
// one follows. The value is what stands between the first and second colon, so "Weird: CPU: name"
// gives "Weird". A model name line without a colon ends the search with no answer, while one with
// nothing after the colon gives an empty text.
TEST(LinuxProbes, CpuId) {
  struct Case {
    const char* cpuinfo;
    std::optional<std::string> expected;
  } cases[] = {
      {"processor\t: 0\nSerial\t\t: 00000000abcdef01\nmodel name\t: ARMv7\n", "00000000abcdef01"},
      {"processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nSerial : later\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"model name\t: Weird: CPU: name\n", "Weird"},
      {"model name without colon\nmodel name : later\n", std::nullopt},
      {"model name\t:\n", ""},
      {"processor\t: 0\nflags\t: fpu\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "cpuinfo", c.cpuinfo);
    HardwareFingerprint fp(empty_sources(dir), "Linux");
    EXPECT_EQ(fp.get_linux_cpu_id(), c.expected) << c.cpuinfo;
  }
  TempDir none;
  EXPECT_EQ(HardwareFingerprint(empty_sources(none), "Linux").get_linux_cpu_id(), std::nullopt);
}

// The all-F placeholder is refused in upper case only; the lower-case form passes as a value.
// Blank content gives nullopt here, unlike the empty machine-id file.
TEST(LinuxProbes, DmiUuid) {
  struct Case {
    const char* content;
    std::optional<std::string> expected;
  } cases[] = {
      {"4c4c4544-0042-3510-8052-b3c04f4e4d32\n", "4c4c4544-0042-3510-8052-b3c04f4e4d32"},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n", std::nullopt},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff\n", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"  \n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "product_uuid", c.content);
    HardwareFingerprint fp(empty_sources(dir), "Linux");
    EXPECT_EQ(fp.get_linux_dmi_uuid(), c.expected) << c.content;
  }
}

TEST(LinuxProbes, DmiUuidNeverAsksForPrivilege) {
  // A sudo on the search path that would leave a trace if anything ran it.
  TempDir dir;
  fs::create_directory(dir / "bin");
  auto trace = dir / "sudo-ran";
  write_script(dir / "bin" / "sudo", "touch '" + trace.string() + "'; echo 1234-fake");
  write_script(dir / "bin" / "dmidecode", "touch '" + trace.string() + "'; echo 1234-fake");
  // Copied into a string because the pointer from getenv may not survive the setenv that follows.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  HardwareFingerprint fp(empty_sources(dir), "Linux");
  auto missing = fp.get_linux_dmi_uuid();
  // A missing file and a rejected value are the two cases where a fallback to another program
  // could be tempting, so both are probed, and then the whole fingerprint.
  write_file(dir / "product_uuid", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n");
  auto rejected = fp.get_linux_dmi_uuid();
  fp.get_fingerprint();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(missing, std::nullopt);
  EXPECT_EQ(rejected, std::nullopt);
  EXPECT_FALSE(fs::exists(trace));
}

// Leading zeros are kept to fill twelve digits. An odd first octet, such as 01 or ff, has the
// lowest bit set, which marks a group address and not one network card.
TEST(LinuxProbes, MacAddressText) {
  EXPECT_EQ(HardwareFingerprint::mac_address_text(0x001a2b3c4d5eULL), std::optional<std::string>("001a2b3c4d5e"));
  EXPECT_EQ(HardwareFingerprint::mac_address_text(0x000000000042ULL), std::optional<std::string>("000000000042"));
  EXPECT_EQ(HardwareFingerprint::mac_address_text(0x011a2b3c4d5eULL), std::nullopt);  // odd first octet
  EXPECT_EQ(HardwareFingerprint::mac_address_text(0xff1a2b3c4d5eULL), std::nullopt);
}

TEST(LinuxProbes, MacAddressFromPhysicalInterfacesInNameOrder) {
  TempDir dir;
  // Builds one interface folder in the layout the probe reads. A null assign leaves the
  // addr_assign_type file out, and the device entry is what makes the interface count as physical.
  auto nic = [&](const std::string& name, const std::string& address, const char* assign, bool physical) {
    auto d = dir / "net" / name;
    fs::create_directories(d);
    write_file(d / "address", address + "\n");
    if (assign) write_file(d / "addr_assign_type", std::string(assign) + "\n");
    if (physical) fs::create_directory(d / "device");
  };
  HardwareFingerprint fp(empty_sources(dir), "Linux");
  EXPECT_EQ(fp.get_mac_address(), std::nullopt);  // no interfaces at all

  nic("lo", "00:00:00:00:00:00", "0", false);
  nic("nbtestbr0", "02:42:ac:11:00:01", "3", false);  // virtual: skipped
  EXPECT_EQ(fp.get_mac_address(), std::nullopt);

  // Created first but last by name, so the result shows that the order comes from the names.
  // nbtesta1 sorts first and is passed over for its random address, which leaves nbtestb2; its
  // upper-case digits come back in lower case without colons.
  nic("nbtestz9", "00:1a:2b:3c:4d:99", "0", true);
  nic("nbtesta1", "de:ad:be:ef:00:01", "1", true);  // random address: skipped
  nic("nbtestb2", "00:1A:2B:3C:4D:5E", "0", true);
  EXPECT_EQ(fp.get_mac_address(), std::optional<std::string>("001a2b3c4d5e"));

  TempDir multi;
  auto d = multi / "net" / "nbtestm0";
  fs::create_directories(d / "device");
  // The interface is physical, but its first octet 01 is odd, so it yields no address.
  write_file(d / "address", "01:00:5e:00:00:01\n");
  EXPECT_EQ(HardwareFingerprint(empty_sources(multi), "Linux").get_mac_address(), std::nullopt);
}

// ----- Windows and macOS rules, with stand-in programs ------------------------------------

TEST(WindowsProbes, RejectedValues) {
  struct Case {
    std::string key;
    std::optional<std::string> answer;
    bool accepted;
  } cases[] = {
      {"Win32_Processor.ProcessorId", "BFEBFBFF000906EA", true},
      {"Win32_Processor.ProcessorId", "ProcessorId", false},
      {"Win32_Processor.ProcessorId", std::nullopt, false},
      {"Win32_ComputerSystemProduct.UUID", "4C4C4544-0042", true},
      {"Win32_ComputerSystemProduct.UUID", "UUID", false},
      {"Win32_ComputerSystemProduct.UUID", "FFFFFFFF-FFFF", false},
      {"Win32_ComputerSystemProduct.UUID", "ffffffff-ffff", true},
      {"Win32_BaseBoard.SerialNumber", "To be filled by O.E.M.", false},
      {"Win32_BaseBoard.SerialNumber", "to be filled by o.e.m.", true},
      {"Win32_BaseBoard.SerialNumber", "Default string", false},
      {"Win32_BaseBoard.SerialNumber", "None", false},
      {"Win32_BaseBoard.SerialNumber", "N/A", false},
      {"Win32_BaseBoard.SerialNumber", "PF1ABC23", true},
  };
  for (const auto& c : cases) {
    FakeProbes fp(MachineIdSources{}, "Windows");
    fp.answers[c.key] = c.answer;
    std::optional<std::string> got;
    // The class at the start of the key picks the method that asks for it; a new class in the
    // table needs its own branch, or it falls to the motherboard method.
    if (c.key.starts_with("Win32_Processor"))
      got = fp.get_windows_cpu_id();
    else if (c.key.starts_with("Win32_Computer"))
      got = fp.get_windows_system_uuid();
    else
      got = fp.get_windows_motherboard_serial();
    EXPECT_EQ(got, c.accepted ? c.answer : std::nullopt) << c.key << " " << c.answer.value_or("<none>");
  }
}

TEST(WindowsProbes, CimQueryThroughTheProgram) {
  TempDir dir;
  auto sources = empty_sources(dir);
  // Kept short so that the script sleeping five seconds below runs into the limit without holding
  // up the tests.
  sources.short_timeout = std::chrono::milliseconds(500);
  HardwareFingerprint fp(sources, "Windows");
  // The stand-in answers with the query text it was handed as fourth argument.
  write_script(dir / "powershell", "[ \"$1 $2\" = '-NoProfile -Command' ] || exit 9\nprintf '  %s\\r\\n' \"$3\"");
  EXPECT_EQ(fp.powershell_cim_query("Win32_Processor", "ProcessorId"),
            std::optional<std::string>("(Get-CimInstance -ClassName Win32_Processor).ProcessorId"));
  // A failing exit status discards the output, even though a value was printed.
  write_script(dir / "powershell", "echo value; exit 1");
  EXPECT_EQ(fp.powershell_cim_query("Win32_BaseBoard", "SerialNumber"), std::nullopt);
  write_script(dir / "powershell", "echo '   '");
  EXPECT_EQ(fp.powershell_cim_query("Win32_BaseBoard", "SerialNumber"), std::nullopt);
  write_script(dir / "powershell", "sleep 5; echo late");
  EXPECT_EQ(fp.powershell_cim_query("Win32_BaseBoard", "SerialNumber"), std::nullopt);
}

TEST(MacProbes, SystemProfilerAndSysctl) {
  TempDir dir;
  HardwareFingerprint fp(empty_sources(dir), "Darwin");
  // A program that cannot be started counts as no answer, not as an error, and this is not
  // remembered: the same object finds the value once the script exists.
  EXPECT_EQ(fp.get_macos_hardware_uuid(), std::nullopt);  // program missing
  write_script(dir / "system_profiler",
               "cat <<'END'\nHardware:\n\n    Hardware Overview:\n\n      Model Name: MacBook Pro\n"
               "      Serial Number (system): C02ABC123\n      Hardware UUID: 12345678-AAAA-BBBB\nEND");
  // Answers only to exactly these arguments; otherwise the test in brackets fails and nothing is
  // printed.
  write_script(dir / "sysctl", "[ \"$1 $2\" = '-n hw.model' ] && echo ' MacBookPro18,1 '");
  EXPECT_EQ(fp.get_macos_hardware_uuid(), std::optional<std::string>("12345678-AAAA-BBBB"));
  EXPECT_EQ(fp.get_macos_serial_number(), std::optional<std::string>("C02ABC123"));
  EXPECT_EQ(fp.get_macos_model_identifier(), std::optional<std::string>("MacBookPro18,1"));

  // The program succeeds but the wanted label is absent, which gives no answer.
  write_script(dir / "system_profiler", "echo 'Model Name: Mac'");
  EXPECT_EQ(fp.get_macos_serial_number(), std::nullopt);
  // Here the label is present, but the exit status 2 makes the whole output count for nothing.
  write_script(dir / "system_profiler", "echo 'Hardware UUID: X'; exit 2");
  EXPECT_EQ(fp.get_macos_hardware_uuid(), std::nullopt);
}
