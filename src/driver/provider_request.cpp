// One HTTP request of the IonQ client: `curl` configured entirely on its standard input, its
// output and error collected together, the whole run bounded in time.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/provider.hpp"
#include "support/text.hpp"
#include "support/unicode.hpp"

extern char **environ;

namespace vorn::provider {

namespace {

using Clock = std::chrono::steady_clock;

// How long `curl` may outlive its own time limit before it is killed.
constexpr auto kGrace = std::chrono::seconds(2);
// Replies beyond this size are refused rather than collected.
constexpr std::size_t kMaxOutput = std::size_t{64} << 20;

std::string os_error(int err) { return std::generic_category().message(err); }

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// A value between double quotes in curl's configuration: backslash and quote escaped, so that a
// value cannot end its line early or add directives of its own.
void append_config_string(std::string &out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  out += '"';
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size())
    text::append_utf8(out, text::decode_utf8(bytes, pos));
  return out;
}

std::string trimmed(std::string_view s) {
  // Decode forwards to find the first and one past the last non-space character.
  std::size_t first = s.size(), last = 0, pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (!unicode::is_white_space(text::decode_utf8(s, pos))) {
      first = std::min(first, start);
      last = pos;
    }
  }
  return first < last ? std::string(s.substr(first, last - first)) : std::string();
}

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::expected<void, int> make_pipe(Pipe &p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(errno);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// The job file: a fresh name beginning "vorn-job-{pid}", created exclusively (so a planted link
// is never followed) and readable by its owner only; removed when the request ends.
class JobFile {
public:
  JobFile() = default;
  JobFile(const JobFile &) = delete;
  JobFile &operator=(const JobFile &) = delete;
  ~JobFile() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  const std::string &path() const { return path_; }

  std::expected<void, std::string> write(std::string_view body) {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if (has_control(dir))
      return std::unexpected("TMPDIR must not contain control characters");
    std::string name = dir + "/vorn-job-" + std::to_string(::getpid()) + "-XXXXXX.json";
    const int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(os_error(errno));
    Fd file(fd);
    path_ = std::move(name);
    while (!body.empty()) {
      const ssize_t n = ::write(file.get(), body.data(), body.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return std::unexpected(os_error(errno));
      body.remove_prefix(static_cast<std::size_t>(n));
    }
    file.reset();
    return {};
  }

private:
  std::string path_;
};

// Keeps SIGPIPE from ending the process while this thread writes to curl: a curl that exits
// before reading its configuration makes the write fail with EPIPE instead. A SIGPIPE raised
// meanwhile is taken off the thread before the old mask returns.
class PipeSignalBlock {
public:
  PipeSignalBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  PipeSignalBlock(const PipeSignalBlock &) = delete;
  PipeSignalBlock &operator=(const PipeSignalBlock &) = delete;
  ~PipeSignalBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

// A started curl: killed and reaped unless it was reaped already, so no path leaves it behind.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // The exit status once the process has ended, nothing while it runs, or the error of waitpid.
  std::expected<std::optional<int>, int> poll() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0)
      return errno == EINTR ? std::expected<std::optional<int>, int>(std::nullopt)
                            : std::unexpected(errno);
    if (r == 0)
      return std::nullopt;
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_;
};

struct CurlRun {
  int status = 0;
  std::string out, err;
};

std::expected<CurlRun, std::string> run_curl(const std::string &config, Clock::time_point deadline,
                                             double limit_seconds) {
  Pipe in, out, err;
  for (Pipe *p : {&in, &out, &err})
    if (auto made = make_pipe(*p); !made)
      return std::unexpected("cannot run curl, which vorn uses to reach the provider: " +
                             os_error(made.error()));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the copies; every other descriptor of ours stays closed in curl.
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // "-q" (which curl takes only first) keeps the user's .curlrc out: an `output` there would
  // swallow the reply, a `verbose` or `trace` would show the API key.
  char arg0[] = "curl", arg1[] = "-q", arg2[] = "--config", arg3[] = "-";
  char *argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0)
    return std::unexpected("cannot run curl, which vorn uses to reach the provider: " +
                           os_error(spawned));
  Child child(pid);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  for (const Fd *fd : {&in.write, &out.read, &err.read})
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

  const auto late = [&] {
    return std::unexpected("curl failed: it was still running after " +
                           text::format_double(limit_seconds) + " seconds");
  };
  CurlRun run;
  std::size_t written = 0;
  {
    PipeSignalBlock no_sigpipe;
    // Configuration in, output and error out, all at once: neither side waits on a full pipe.
    while (in.write.get() >= 0 || out.read.get() >= 0 || err.read.get() >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return late();
      pollfd fds[3] = {
          {in.write.get(), POLLOUT, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR)
        return std::unexpected("curl failed: " + os_error(errno));
      if (ready <= 0)
        continue;
      if (fds[0].revents != 0) {
        const ssize_t n = ::write(in.write.get(), config.data() + written, config.size() - written);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
          return std::unexpected("cannot talk to curl: " + os_error(errno));
        if (n > 0)
          written += static_cast<std::size_t>(n);
        if (written == config.size())
          in.write.reset();
      }
      for (int i = 1; i < 3; ++i) {
        if (fds[i].revents == 0)
          continue;
        Fd &fd = i == 1 ? out.read : err.read;
        std::string &sink = i == 1 ? run.out : run.err;
        char buf[65536];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) {
          fd.reset();
        } else if (n > 0) {
          if (run.out.size() + run.err.size() + static_cast<std::size_t>(n) > kMaxOutput)
            return std::unexpected("curl failed: its output passed 64 MiB");
          sink.append(buf, static_cast<std::size_t>(n));
        } else if (errno != EAGAIN && errno != EINTR) {
          return std::unexpected("curl failed: " + os_error(errno));
        }
      }
    }
  }
  // Both outputs have ended; curl exits right after, but the deadline still holds.
  for (;;) {
    auto status = child.poll();
    if (!status)
      return std::unexpected("curl failed: " + os_error(status.error()));
    if (*status) {
      run.status = **status;
      return run;
    }
    if (Clock::now() >= deadline)
      return late();
    ::poll(nullptr, 0, 5);
  }
}

} // namespace

std::string shown(std::string_view remote) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t shown = 0; pos < remote.size(); ++shown) {
    if (shown == kShownLength) {
      out += "…";
      break;
    }
    const char32_t c = text::decode_utf8(remote, pos);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    text::append_utf8(out, control ? U'\uFFFD' : c);
  }
  return out;
}

std::expected<Json, std::string> request(std::string_view method, std::string_view url,
                                         std::string_view key, std::optional<std::string_view> body,
                                         std::chrono::milliseconds max_time) {
  if (has_control(url))
    return std::unexpected("the URL must not contain control characters");
  if (has_control(key))
    return std::unexpected("IONQ_API_KEY must not contain control characters");
  max_time = std::max(max_time, std::chrono::milliseconds(1));
  const double seconds = static_cast<double>(max_time.count()) / 1000;

  std::string config = "silent\nshow-error\nfail-with-body\nrequest = ";
  append_config_string(config, method);
  config += "\nurl = ";
  append_config_string(config, url);
  config += "\nheader = ";
  append_config_string(config, "Authorization: apiKey " + std::string(key));
  config += "\nheader = \"Content-Type: application/json\"\nmax-time = ";
  config += text::format_double(seconds);
  config += '\n';

  JobFile job;
  if (body) {
    if (auto written = job.write(*body); !written)
      return std::unexpected("cannot write the job: " + written.error());
    config += "data-binary = ";
    append_config_string(config, "@" + job.path());
    config += '\n';
  }

  const auto limit = max_time + kGrace;
  auto run = run_curl(config, Clock::now() + limit, static_cast<double>(limit.count()) / 1000);
  if (!run)
    return std::unexpected(std::move(run.error()));
  if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) {
    auto reply = Json::parse(lossy(run->out));
    if (!reply)
      return std::unexpected("the provider sent a reply vorn cannot read: " + reply.error());
    return reply;
  }
  return std::unexpected("the provider refused the request: " + shown(trimmed(lossy(run->err))) +
                         " " + shown(trimmed(lossy(run->out))));
}

} // namespace vorn::provider
