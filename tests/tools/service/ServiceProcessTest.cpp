// The kova-service program as tests and `make run` start it: it prints where
// it listens, serves with the CA it wrote, and stops cleanly on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "ServiceClient.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Owns one child process running the program at KV_SERVICE_PROGRAM, with its standard output piped
// back to the test. Destruction kills and reaps any child that wait() has not already reaped, then
// closes the pipe.
class ServiceProcess {
 public:
  // Forks. The child points stdout at the pipe's write end, closes both ends and execs the program
  // with args after argv[0]; exit status 127 means execv failed. The parent keeps only the read
  // end, so reads see end-of-file once the child exits.
  explicit ServiceProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      std::string program = KV_SERVICE_PROGRAM;
      // The argv pointers point into program and args, which stay alive until execv replaces the
      // process image.
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      // SIGKILL and a blocking waitpid keep a failed test from leaving a running server or a
      // zombie behind. wait() sets pid_ to -1 after reaping, which skips this.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads "key=value" lines until "ready" or the end of output.
  std::map<std::string, std::string> readInfo(std::chrono::milliseconds timeout = 30s) {
    std::map<std::string, std::string> info;
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Polls in 100 ms slices so the deadline is checked again even while the child prints
      // nothing.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(fd_, buf, sizeof buf);
      // End-of-file or a read error stops reading, but the text collected so far is still parsed.
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.find("\nready\n") != std::string::npos) break;
    }
    size_t start = 0;
    // Only complete lines count; a trailing fragment without a newline is dropped. A line without
    // "=" maps to an empty value, which is how "ready" becomes a key. For example,
    // "api_port=8443\nready\n" gives {api_port: "8443", ready: ""}.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      size_t eq = line.find('=');
      info[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return info;
  }

  // Sends the signal and waits for the exit status (-1 on time-out).
  int stop(int signal = SIGTERM, std::chrono::milliseconds timeout = 30s) {
    kill(pid_, signal);
    return wait(timeout);
  }
  int wait(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Marks the child as reaped so the destructor neither kills nor waits for it again.
        pid_ = -1;
        // A normal exit returns its code; a death by signal maps to 128 plus the signal number, so
        // SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST(ServiceProcessTest, PrintsWhereItListensServesAndStopsOnSigterm) {
  kv::test::TempDir dir("kvsvcproc");
  kv::test::writeFile(dir / "seed.json", R"({"accounts": [{"id": "u1", "username": "ann", "password": "pw"}],
                                           "servers": [{"id": "s1", "region": "home"}]})");
  ServiceProcess process({"--state-dir", (dir / "state").string(), "--accounts", (dir / "seed.json").string(),
                          "--account", "zed:pw2:zed@example.com", "--quiet"});
  auto info = process.readInfo();
  ASSERT_TRUE(info.count("ready"));
  EXPECT_EQ(info["ca_file"], (dir / "state" / "ca.pem").string());
  // The URL must name the same loopback address and the same port that was printed separately.
  EXPECT_EQ(info["api_url"], "https://127.0.0.1:" + info["api_port"]);

  kv::test::ServiceClient client("127.0.0.1", std::stoi(info["api_port"]), info["ca_file"]);
  auto ann = client.send("POST", "/sessions", "username=ann&password=pw");
  ASSERT_EQ(ann.status, 200);
  EXPECT_EQ(ann.body["id"], "u1");
  EXPECT_EQ(ann.body["servers"][0]["region"], "home");
  // The account added with --account signs in by its e-mail; %40 is the escaped "@".
  EXPECT_EQ(client.send("POST", "/sessions", "email=zed%40example.com&password=pw2").status, 200);

  // SIGTERM must end the program with status 0, not with 128 + SIGTERM.
  EXPECT_EQ(process.stop(), 0);
}

TEST(ServiceProcessTest, RefusesBadArgumentsAndSeeds) {
  kv::test::TempDir dir("kvsvcproc");
  kv::test::writeFile(dir / "bad.json", "{not json");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--state-dir", dir.str(), "--api-port", "70000"}, 2},
      {{"--state-dir", dir.str(), "--api-key", "k"}, 2},
      {{"--state-dir", dir.str(), "--frobnicate"}, 2},
      {{"--state-dir", dir.str(), "--accounts", (dir / "bad.json").string()}, 1},
      {{"--state-dir", dir.str(), "--account", "nopassword"}, 1},
      {{"--state-dir", dir.str(), "--cert", (dir / "missing.pem").string()}, 1},
  };
  // Each case runs the program to its exit with no ready handshake. Usage errors expect status 2,
  // while an unreadable seed, an account without a password or a missing certificate expect 1. The
  // last argument labels any failure.
  for (auto& c : cases) {
    ServiceProcess process(c.args);
    EXPECT_EQ(process.wait(), c.status) << (c.args.empty() ? "" : c.args.back());
  }
}

}  // namespace
