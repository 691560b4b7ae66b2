// The Secret Service backend against a real gnome-keyring on a private D-Bus session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/credential_store.h"
#include "config/secure_config.h"
#include "support/app_data_support.h"
#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

#if defined(NUBELIA_HAVE_LIBSECRET)

// A bus with no service activation, so only the keyring started here can answer.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>)";

// Starts a program with the given text on its standard input and its output discarded;
// `keep_fd` stays open in the child (the pipe a daemon reports its address on).
pid_t spawn(const std::vector<std::string>& argv, const std::string& input, int keep_fd) {
  // The pipe becomes the child's standard input. Closing its write end after the text gives the
  // child an end of input, so a reader that waits for one can go on.
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(in[1]);
    (void)keep_fd;
    // The pointers refer to the strings in argv, which the forked child holds in its own copy of
    // memory. execvp needs the closing null and looks a bare program name up in PATH.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    // the child reports its own failure
  }
  ::close(in[1]);
  // A positive pid does not prove that the program started: a failed exec shows only as exit
  // status 127 in the child. SetUp notices it by a missing address or bus name.
  return pid;
}

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is spawned, because spawn discards the programs' error output.
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "dbus-send"}) {
      ASSERT_TRUE(test::which(tool).has_value())
          << tool << " is missing; install gnome-keyring and dbus (scripts/install-deps.sh)";
    }
    const auto run = home_.path() / "run";
    fs::create_directories(run);
    // XDG_RUNTIME_DIR has to be accessible to its owner alone.
    fs::permissions(run, fs::perms::owner_all);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "share").c_str(), 1);

    std::string config = kBusConfig;
    // 5 is the length of "@DIR@". With unix:dir= the daemon picks the socket's name inside that
    // folder, so the address has to be read back from it.
    config.replace(config.find("@DIR@"), 5, run.string());
    test::write_file(home_ / "bus.conf", config);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child inherits the pipe under the same descriptor number, so if out[1] is 7 the option
    // reads --print-address=7. The parent then closes its own copy; otherwise the read loop would
    // wait forever on a daemon that died. With --nofork the stored pid stays the daemon's.
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (home_ / "bus.conf").string(), "--nofork",
                      "--print-address=" + std::to_string(out[1])},
                     "", out[1]);
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // Started after the bus address is in the environment, which the daemon inherits. --unlock
    // takes the password from standard input, so no prompt appears.
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "login-pw", -1);

    // Wait (bounded) until the keyring owns the Secret Service name.
    bool ready = false;
    // At most 200 tries with 50 ms between them: about 10 seconds of sleep, plus the time
    // dbus-send takes.
    for (int i = 0; i < 200 && !ready; ++i) {
      auto r = test::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.freedesktop.secrets"});
      ready = r.out.find("boolean true") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready) << "gnome-keyring-daemon did not register the Secret Service";
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp. The check keeps an unset pid of -1 away from kill,
    // which would signal every process the user may signal. The keyring stops before the bus it is
    // connected to.
    if (keyring_pid_ > 0) {
      ::kill(keyring_pid_, SIGTERM);
      ::waitpid(keyring_pid_, nullptr, 0);
    }
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  test::TempDir home_;
  test::ScopedAppDataDir app_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

TEST_F(KeyringSession, SecretsLiveInTheKeyringNotTheFile) {
  auto keyring = make_secret_service_store();
  ASSERT_TRUE(keyring) << "no Secret Service answered on the private bus";

  SecureConfig cfg("secure_config.json", keyring);
  // The escaped bytes are the UTF-8 form of ñ, so the test also covers a secret beyond ASCII.
  ASSERT_TRUE(cfg.set_certificate_password("cert-\xc3\xb1-pw")) << cfg.get_last_error();
  ASSERT_TRUE(
      cfg.set_smtp_config({{"host", "smtp.example.com"}, {"port", 587}, {"user", "ana"}, {"password", "smtp-pw"}}));
  ASSERT_TRUE(cfg.set("language", "en"));

  const auto text = test::read_file(app_.settings_file());
  // Both secrets contain "pw", so one search covers the two values; the next looks for the field
  // names.
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("password"), std::string::npos) << text;

  std::string error;
  EXPECT_EQ(keyring->load(cfg.get_config_path(), "certificate_password", error),
            std::optional<std::string>("cert-\xc3\xb1-pw"));
  EXPECT_EQ(error, "");

  // A second object on the same file and store has to read the values back, so they cannot come
  // from the memory of cfg.
  SecureConfig again("secure_config.json", keyring);
  EXPECT_EQ(again.get_certificate_password(), "cert-\xc3\xb1-pw");
  EXPECT_EQ(again.get_smtp_config()["password"], "smtp-pw");
  EXPECT_TRUE(again.is_smtp_configured());

  // Another settings file does not see these secrets.
  SecureConfig other("other_config.json", keyring);
  EXPECT_EQ(other.get_certificate_password(), "");

  // A switched-off secret leaves the keyring.
  ASSERT_TRUE(again.set("certificate_password", nullptr));
  EXPECT_FALSE(keyring->load(cfg.get_config_path(), "certificate_password", error).has_value());
}

#else

// Without libsecret the test keeps its name and fails, so the gap shows in the results.
TEST(KeyringSession, SecretsLiveInTheKeyringNotTheFile) {
  FAIL() << "built without libsecret: install libsecret-1-dev (scripts/install-deps.sh)";
}

#endif

}  // namespace
}  // namespace nubelia
