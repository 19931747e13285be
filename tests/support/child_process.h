// A program run as a child process for end-to-end tests: its standard input
// is written line by line, its standard output read line by line with a
// time-out, its standard error kept whole. A child still running when the
// object goes away is killed and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace cv::test {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] (a path) with the test's environment plus `env`.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {}) {
    // Standard input is a socket so that writing to a child that has gone
    // gives an error, not a SIGPIPE that would end the test.
    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot make the pipes of a child process");

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!env.contains(std::string(entry.substr(0, entry.find('=')))))
        environment.emplace_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[0];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes `line` and a newline; false when the child no longer reads.
  bool Send(std::string_view line) {
    const std::string data = std::string(line) + "\n";
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(in_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void CloseInput() { ::shutdown(in_, SHUT_WR); }

  void Signal(int signal) { ::kill(pid_, signal); }

  // The next line of standard output (without its newline), or nothing when
  // none is complete within `limit` or the output has ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        transcript_ += line + "\n";
        return line;
      }
      if (out_ended_ || !Pump(deadline)) return std::nullopt;
    }
  }

  // Reads lines until one satisfies `match`, and returns it.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = ReadLine(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
  }
  std::optional<std::string> WaitForPrefix(std::string_view prefix,
                                           std::chrono::milliseconds limit) {
    return WaitForLine([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  }
  bool WaitForExactLine(std::string_view text, std::chrono::milliseconds limit) {
    return WaitForLine([&](const std::string& l) { return l == text; }, limit).has_value();
  }

  // Reads the rest of the output and reaps the child: its exit code, 128 +
  // the signal that ended it, or nothing when it is still running by `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      if (!Pump(Clock::now() + std::chrono::milliseconds(20)) && out_ended_ && err_ended_)
        ::usleep(2000);
    }
    while (!out_ended_ || !err_ended_)
      if (!Pump(Clock::now() + std::chrono::milliseconds(200))) break;
    transcript_ += pending_;
    pending_.clear();
    return exit_code_;
  }

  // Every line read so far, for failure messages.
  const std::string& Transcript() const { return transcript_; }
  // Standard error as far as it has been read.
  const std::string& Errors() const { return errors_; }

 private:
  // Reads whatever arrives on standard output or error before `deadline`;
  // false when nothing came.
  bool Pump(Clock::time_point deadline) {
    pollfd fds[2] = {{out_ended_ ? -1 : out_, POLLIN, 0}, {err_ended_ ? -1 : err_, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(fds, 2, static_cast<int>(left > 0 ? left : 0)) <= 0) return false;
    char buffer[4096];
    bool got = false;
    if (fds[0].revents) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n > 0)
        pending_.append(buffer, static_cast<std::size_t>(n));
      else
        out_ended_ = true;
      got = true;
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n > 0)
        errors_.append(buffer, static_cast<std::size_t>(n));
      else
        err_ended_ = true;
      got = true;
    }
    return got;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool out_ended_ = false, err_ended_ = false;
  std::string pending_, transcript_, errors_;
  std::optional<int> exit_code_;
};

}  // namespace cv::test
