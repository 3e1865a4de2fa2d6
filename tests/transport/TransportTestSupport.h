// Helpers of the transport tests: certificates made with the openssl command
// line, openssl peers run as child processes, and capture of the log lines
// of both loggers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/ConfigEngine.h"
#include "logging/Logger.h"
#include "logging/SdkLogger.h"
#include "transport/SocketStream.h"

extern char** environ;

namespace qrl::test {

// A child process whose standard input and output are pipes; standard error
// is discarded. Killed and reaped when the object goes away.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    stdout_ = output[0];
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    closeInput();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write(const std::string& text) { (void)!::write(stdin_, text.data(), text.size()); }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Everything written to standard output until `marker` appears (or the
  // output ends, or `timeoutMs` passes).
  std::string readUntil(const std::string& marker, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_.find(marker) == std::string::npos) {
      if (!readMore(end)) break;
    }
    return output_;
  }
  // The whole line of standard output that contains `marker` ("" when none
  // came within `timeoutMs`).
  std::string readLineWith(const std::string& marker, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::size_t found = output_.find(marker);
      const std::size_t lineEnd = found == std::string::npos ? found : output_.find('\n', found);
      if (lineEnd != std::string::npos) {
        const std::size_t lineStart = output_.rfind('\n', found);
        return output_.substr(lineStart == std::string::npos ? 0 : lineStart + 1, lineEnd - lineStart - 1);
      }
      if (!readMore(end)) return "";
    }
  }
  // Waits for the process to end; its exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool readMore(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd entry{stdout_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t count = ::read(stdout_, chunk, sizeof chunk);
    if (count <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(count));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The text of the StreamError that opening raises, or "" when it opens.
inline std::string openError(SocketStream& stream) {
  try {
    stream.open();
    return "";
  } catch (const StreamError& error) {
    return error.what();
  }
}

// Runs a command line through the shell; throws when it fails.
inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Keys and certificates, made once per test program:
//   ca.crt / ca.key          a test certificate authority
//   server.crt / server.key  issued by it for localhost and 127.0.0.1
//   chain.pem                server.crt followed by ca.crt
//   server-enc.key           server.key encrypted with "s3cret pass"
//   other.crt / other.key    issued by it for other.example only
//   self.crt / self.key      self-signed, for localhost and 127.0.0.1
class Certificates {
 public:
  static constexpr const char* kPassphrase = "s3cret pass";

  static const Certificates& get() {
    static const Certificates instance;
    return instance;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  // The SHA-256 fingerprint as openssl prints it ("AB:CD:...").
  std::string fingerprint(const std::string& certificate) const {
    ChildProcess x509({"openssl", "x509", "-in", path(certificate), "-noout", "-fingerprint", "-sha256"});
    const std::string line = x509.readLineWith("Fingerprint=");
    return line.substr(line.find('=') + 1);
  }

 private:
  Certificates() {
    const std::string d = dir_.path() + "/";
    const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + newKey + " -keyout " + d + "ca.key -out " + d + "ca.crt -days 2 -subj /CN=QrlTestCA" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    issue(d, "server", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    issue(d, "other", "subjectAltName=DNS:other.example");
    writeFile(d + "chain.pem", readFile(d + "server.crt") + readFile(d + "ca.crt"));
    run("openssl pkey -in " + d + "server.key -aes256 -passout 'pass:" + kPassphrase + "' -out " + d +
        "server-enc.key");
    run("openssl req -x509 " + newKey + " -keyout " + d + "self.key -out " + d +
        "self.crt -days 2 -subj /CN=localhost" + " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  }
  static void issue(const std::string& d, const std::string& name, const std::string& extension) {
    writeFile(d + name + ".ext", extension + "\n");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + name + ".key -out " +
        d + name + ".csr -subj /CN=" + name);
    run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.crt -CAkey " + d + "ca.key -CAcreateserial -out " +
        d + name + ".crt -days 2 -extfile " + d + name + ".ext");
  }

  TempDir dir_;
};

// `openssl s_server` on a free port of 127.0.0.1, ready when constructed.
class OpensslServer {
 public:
  OpensslServer(const std::string& certificate, const std::string& key, std::vector<std::string> extra = {"-www"}) {
    std::vector<std::string> arguments = {"openssl",   "s_server", "-accept", "127.0.0.1:0", "-cert",
                                          certificate, "-key",     key,       "-naccept",    "64"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    process_.emplace(arguments);
    const std::string line = process_->readLineWith("ACCEPT 127.0.0.1:");
    if (line.empty()) throw std::runtime_error("s_server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// Collects the lines of the program logger and of the sdkLogger, at every
// level, for the whole test program.
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture instance;
    return instance;
  }
  // Starts a new capture: text() gives the lines logged from now on.
  void mark() {
    logger::instance()->sync();
    std::lock_guard guard(lock_);
    sdkLines_.clear();
    offset_ = readFile(logFile()).size();
  }
  std::string text() {
    logger::instance()->sync();
    std::lock_guard guard(lock_);
    return sdkLines_ + readFile(logFile()).substr(offset_);
  }

 private:
  LogCapture() {
    logger* log = logger::getInstance();
    log->setProcessName("TransportTest");
    log->setConsoleLevel(kForce + 1);
    log->setLogPublishDirectory(dir_.path());
    log->setFileLevel(kTrace);
    log->setMaxFileStorage(1u << 30);
    sdkSetLogLevel(0);
    sdkSetLogFunction(&LogCapture::record);
  }
  static void record(int level, const char*, const char* message) {
    LogCapture& self = get();
    std::lock_guard guard(self.lock_);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "[%-5s] ", sdkLevelName(level));
    self.sdkLines_ += std::string(prefix) + message + "\n";
  }
  std::string logFile() const { return dir_.file("TransportTest_log1.log"); }

  TempDir dir_;
  std::mutex lock_;
  std::string sdkLines_;
  std::size_t offset_ = 0;
};

// A configuration that only answers the decrypting look-up of the key
// passphrase.
class PassphraseConfig : public ConfigEngine {
 public:
  explicit PassphraseConfig(std::string passphrase) : passphrase_(std::move(passphrase)) {}
  int initialize() override { return 0; }
  std::string getItem(std::string_view) override { return ""; }
  int setItem(std::string_view, std::string_view, bool) override { return -1; }
  int removeItem(std::string_view) override { return -1; }
  int removeFilteredItems(std::string_view) override { return -1; }
  int validateItem(std::string_view, std::string_view) override { return -1; }
  std::optional<KeyedTextList> getItems() override { return std::nullopt; }
  int getFilteredConfigData(KeyedTextList&, std::string_view) override { return 0; }
  std::string getEncryptedItem(std::string_view key) override {
    return key == "script_resource_passphrase" ? passphrase_ : "";
  }
  int setEncryptedItem(std::string_view, std::string_view, bool) override { return -1; }
  int writeItem(std::string_view, std::string_view, bool) override { return -1; }

 private:
  std::string passphrase_;
};

}  // namespace qrl::test
