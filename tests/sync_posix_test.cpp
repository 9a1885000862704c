// Pull guarantees that need POSIX: names that are bytes, a local HTTP server, hook scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/git/git_format.h"
#include "common/os/env.h"
#include "common/os/file.h"
#include "common/os/path.h"
#include "common/scoped_env.h"
#include "common/sync/failure.h"
#include "common/sync/pull_internals.h"
#include "common/sync/status_index.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"
#include "common/text/utf8.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_settings::SyncSettings;
using app_settings::SyncState;
using test::SyncRepos;

class PosixPull : public SyncRepos {};

// A folder whose name is not UTF-8 reaches git as its bytes: the pull must not act on the
// folder named with U+FFFD instead.
TEST_F(PosixPull, AFolderNameReachesGitAsItsBytes) {
  const fs::path target = root() / "caf\xe9";
  const fs::path decoy = root() / "caf\xef\xbf\xbd";  // what a lossy conversion would name
  // The fixtures want Unicode names: the clones are made elsewhere and moved.
  ASSERT_NO_FATAL_FAILURE(make_work(root() / "target"));
  ASSERT_NO_FATAL_FAILURE(make_work(root() / "decoy"));
  fs::rename(root() / "target", target);
  fs::rename(root() / "decoy", decoy);
  ASSERT_NO_FATAL_FAILURE(test::write_file(decoy / "decoy.txt", "untracked\n"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  const auto decoy_before = test::snapshot_tree(decoy);

  const auto pulled = pull_branch(branch_, target);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(test::read_normalized(target / "seed.txt"), "seed v2\n");
  EXPECT_EQ(test::snapshot_tree(decoy), decoy_before);
  EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{});
  // The check of the tree ran on the pull's copy of the index in this folder's ".git"
  // (GIT_INDEX_FILE carries the bytes too): git gives a copy its untracked cache at the copy's
  // second check. The rebase wrote the index, so its copy went: the next pull makes the copy
  // anew, and the one after gives it the cache.
  ASSERT_TRUE(pull_branch(branch_, target));
  ASSERT_TRUE(pull_branch(branch_, target));
  std::string copies;
  for (const auto& entry : fs::directory_iterator(target / ".git")) {
    if (entry.path().filename().native().starts_with(status_index_prefix)) {
      copies += os::read_file(entry.path()).value_or("");
    }
  }
  EXPECT_NE(copies.find("UNTR"), std::string::npos);
}

// A remote can put a file named "git" into the tree; with an empty or relative entry in PATH a
// search from the working copy would run it.
TEST_F(PosixPull, AGitInTheWorkingTreeNeverRuns) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  const fs::path witness = root() / "planted-git-ran";
  for (const fs::path& planted : {work / "git", work / "bin" / "git"}) {
    fs::create_directories(planted.parent_path());
    ASSERT_NO_FATAL_FAILURE(
        test::write_file(planted, "#!/bin/sh\ntouch '" + os::path_to_utf8(witness) + "'\n"));
    fs::permissions(planted, fs::perms::owner_all);
  }
  const std::string path = os::get_env("PATH").value_or("/usr/bin:/bin");
  const test::ScopedEnv search("PATH", ":.:bin:./bin:" + path);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const auto pulled = pull_branch(branch_, work);
  fs::current_path(before);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_FALSE(fs::exists(witness));
  EXPECT_EQ(test::read_normalized(work / "seed.txt"), "seed v2\n");
}

// A parent folder with ':' in its name, which the list of ceilings cannot hold: the pull works,
// and git still finds no repository above the folder; one in the folder with ':' itself, where
// git would look once the ceiling is higher, stops the pull before any git runs.
TEST_F(PosixPull, AParentWithAColonNeitherFailsThePullNorLetsGitSearchUp) {
  // The outer repository sits where the ceiling goes: root() holds no ':'.
  ASSERT_NO_FATAL_FAILURE(test::git_checked(root(), {"init", "-q"}));
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(root(), {"remote", "add", "origin", os::path_to_utf8(remote())}));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  struct Case {
    const char* name;
    const char* parent;
    bool repository;   // the working copy has its ".git"
    bool parent_repo;  // the folder with ':' is a working copy itself
    bool pulls;
  };
  const Case cases[] = {
      {"working copy", "a:b", true, false, true},
      {"two levels with ':'", "c:d/e:f", true, false, true},
      {"no repository in the folder", "g:h", false, false, false},
      {"a repository in the folder with ':'", "i:j", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = root() / c.parent;
    const fs::path folder = parent / "work";
    ASSERT_NO_FATAL_FAILURE(make_work(root() / "staging"));
    fs::create_directories(parent);
    fs::rename(root() / "staging", folder);
    if (!c.repository) fs::remove_all(folder / ".git");
    if (c.parent_repo) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(parent, {"init", "-q"}));
    }
    const auto outer_before = test::git_stdout(root(), {"status", "--porcelain", "-uno"});
    const auto above = std::filesystem::exists(root() / ".git" / "index");

    const auto pulled = pull_branch(branch_, folder);
    EXPECT_EQ(pulled.has_value(), c.pulls)
        << (pulled ? std::string() : fmt::format("{}", pulled.error()));
    if (c.pulls) {
      EXPECT_EQ(test::read_normalized(folder / "seed.txt"), "seed v2\n");
    }
    // Nothing above was touched: no stash, no index, no rebase of the outer repository.
    EXPECT_EQ(std::filesystem::exists(root() / ".git" / "index"), above);
    EXPECT_FALSE(
        test::git_output(root(), {"rev-parse", "-q", "--verify", "refs/stash"}).exit.success());
    EXPECT_EQ(test::git_stdout(root(), {"status", "--porcelain", "-uno"}), outer_before);
    EXPECT_EQ(test::git_stdout(root(), {"for-each-ref"}), "");
    if (c.parent_repo) {
      EXPECT_EQ(pulled.error(),
                git::GitError(git::Io{std::make_error_code(std::errc::invalid_argument)}));
    }
  }
}

// On a full disk the checkout of the new commits stops half-way: the half-written files are not
// the user's edits, and no pull sets them aside as if they were. The small disk is a tmpfs of
// 1 MiB, which only a user who may mount gets.
TEST_F(PosixPull, AHalfWrittenCheckoutIsNeverSetAsideAsAnEdit) {
  const fs::path disk = root() / "small-disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  struct Case {
    const char* name;
    bool own_commit;  // a rebase, else a fast-forward
  };
  for (const Case& c : {Case{"fast-forward", false}, Case{"rebase", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path work = disk / "work";
    ASSERT_NO_FATAL_FAILURE(make_work(work));
    if (c.own_commit) {
      ASSERT_NO_FATAL_FAILURE((void)test::commit_file(work, "mine.txt", "mine\n", "mine"));
    }
    const std::string before = test::git_stdout(work, {"rev-parse", "HEAD"});
    // Small as objects, 3 MB once checked out.
    std::string big;
    while (big.size() < 3'000'000) big += "abcdefgh\n";
    ASSERT_NO_FATAL_FAILURE(test::write_file(seeder() / "big.txt", big));
    ASSERT_NO_FATAL_FAILURE(test::write_file(seeder() / "seed.txt", "seed v2\n"));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"add", "big.txt", "seed.txt"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"commit", "-q", "-m", "big"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "origin", "HEAD"}));

    for (int pull = 0; pull < 2; ++pull) {
      const PullReport report = pull_branch_report(branch_, work);
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.failed_step, PullStep::Rebase) << *report.error;
      EXPECT_EQ(test::git_stdout(work, {"rev-parse", "HEAD"}), before);
      EXPECT_EQ(test::git_stdout(work, {"status", "--porcelain"}), "");
      EXPECT_EQ(test::git_stdout(work, {"stash", "list"}), "");
      EXPECT_FALSE(fs::exists(work / "big.txt"));
      EXPECT_EQ(test::read_normalized(work / "seed.txt"), "seed\n");
    }
    fs::remove_all(work);
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"reset", "-q", "--hard", "HEAD~1"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "-f", "origin", "HEAD"}));
  }
}

// The fast-forward runs the hook that the rebase it stands for runs, with the same arguments:
// post-checkout, from the old tip to the new one, a branch checkout; post-merge stays quiet. The
// hooks are found in the git directory or where core.hooksPath says.
TEST_F(PosixPull, TheFastForwardRunsTheRebasesHook) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "core.hooksPath" : "the git directory's hooks");
    const fs::path work = root() / (elsewhere ? "work-elsewhere" : "work");
    ASSERT_NO_FATAL_FAILURE(make_work(work));
    const fs::path hooks = elsewhere ? root() / "hooks-elsewhere" : work / ".git" / "hooks";
    if (elsewhere) {
      fs::create_directories(hooks);
      ASSERT_NO_FATAL_FAILURE(
          test::git_checked(work, {"config", "core.hooksPath", os::path_to_utf8(hooks)}));
    }
    const fs::path calls = root() / (elsewhere ? "calls-elsewhere" : "calls");
    for (const char* name : {"post-checkout", "post-merge"}) {
      ASSERT_NO_FATAL_FAILURE(test::write_file(
          hooks / name,
          fmt::format("#!/bin/sh\necho {} \"$@\" >> '{}'\n", name, os::path_to_utf8(calls))));
      fs::permissions(hooks / name, fs::perms::owner_all);
    }
    const std::string old_tip = test::git_stdout(work, {"rev-parse", "HEAD"});
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2" + std::to_string(elsewhere) + "\n", "v2"));
    const std::string new_tip = test::git_stdout(seeder(), {"rev-parse", "HEAD"});

    const PullReport report = pull_branch_report(branch_, work);
    ASSERT_TRUE(report.ok()) << (report.error ? git::describe(*report.error) : "");
    EXPECT_EQ(test::git_stdout(work, {"rev-parse", "HEAD"}), new_tip);
    EXPECT_EQ(test::read_normalized(calls),
              fmt::format("post-checkout {} {} 1\n", old_tip, new_tip));
  }
}

// git's ownership check still holds: a working copy that another user owns is refused, and its
// hooks never run as us.
TEST_F(PosixPull, ARepositoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a repository to another user";
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  const fs::path witness = root() / "hook-ran";
  // The hooks of a rebase and of a fast-forward.
  for (const char* name : {"pre-rebase", "post-checkout", "post-merge"}) {
    const fs::path hook = work / ".git" / "hooks" / name;
    ASSERT_NO_FATAL_FAILURE(
        test::write_file(hook, "#!/bin/sh\ntouch '" + os::path_to_utf8(witness) + "'\n"));
    fs::permissions(hook, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "local.txt", "untracked\n"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(::lchown(work.c_str(), nobody, nobody), 0);
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
  }
  const auto before = test::snapshot_tree(work);

  const auto pulled = pull_branch(branch_, work);
  ASSERT_FALSE(pulled);
  const auto* nonzero = std::get_if<git::Nonzero>(&pulled.error());
  ASSERT_NE(nonzero, nullptr) << pulled.error();
  EXPECT_NE(nonzero->stderr_text.find("dubious ownership"), std::string::npos)
      << nonzero->stderr_text;
  EXPECT_FALSE(fs::exists(witness));
  EXPECT_EQ(test::snapshot_tree(work), before);
  EXPECT_FALSE(settings_written());
}

// Answers every request on 127.0.0.1 with one HTTP status, until it is destroyed: 404 Not Found,
// 401 Unauthorized (asking for Basic credentials, as a server whose password expired) or 403
// Forbidden. Keeps the Authorization header of every request.
class StatusServer {
 public:
  explicit StatusServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
  }
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  ~StatusServer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<int> port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_.value_or(0)); }
  // The Authorization headers' values, in the order of the requests that had one.
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      pollfd readable{client, POLLIN, 0};
      while (request.find("\r\n\r\n") == std::string::npos && ::poll(&readable, 1, 2000) > 0) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      constexpr std::string_view header = "\r\nAuthorization: ";
      if (const std::size_t at = request.find(header); at != std::string::npos) {
        const std::size_t begin = at + header.size();
        std::lock_guard lock(mutex_);
        authorizations_.push_back(request.substr(begin, request.find("\r\n", begin) - begin));
      }
      const std::string_view reason = status_ == 401   ? "Unauthorized\r\nWWW-Authenticate: "
                                                         "Basic realm=\"team\""
                                      : status_ == 403 ? "Forbidden"
                                                       : "Not Found";
      const std::string response = "HTTP/1.1 " + std::to_string(status_) + " " +
                                   std::string(reason) +
                                   "\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                                   "Connection: close\r\n\r\nno.\n";
      (void)!::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  int status_;
  int fd_ = -1;
  std::optional<int> port_;
  mutable std::mutex mutex_;
  std::vector<std::string> authorizations_;
  std::jthread thread_;
};

// A port on 127.0.0.1 whose number holds "404" and on which nothing listens.
std::optional<int> refused_port() {
  for (const int port : {40404, 14040, 24040, 34040, 18404, 28404, 38404, 40401, 40402, 40403}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  return std::nullopt;
}

// The fetch alone sees the remote: a remote that answers 404 is recorded as missing; a refused
// connection is not, though its port number holds "404", and records nothing.
TEST_F(PosixPull, AFetchFromAMissingRemoteIsRecorded) {
  StatusServer server(404);
  ASSERT_TRUE(server.port()) << "no local server";
  const auto refused = refused_port();
  ASSERT_TRUE(refused) << "no free port with 404 in its number";
  SyncSettings before;
  before.consecutive_failures = 2;
  before.next_retry_after_ts = "2025-03-01T12:05:00Z";
  struct Case {
    std::string url;
    bool missing;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(*server.port()) + "/team/repo.git", true},
      {"http://127.0.0.1:" + std::to_string(*refused) + "/team/repo.git", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path work = root() / ("work" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_work(work));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"remote", "set-url", "origin", c.url}));
    ASSERT_TRUE(app_settings::save_sync_settings(before));
    const auto refs_before = refs(work);

    const auto pulled = pull_branch(branch_, work);
    ASSERT_FALSE(pulled);
    const auto* nonzero = std::get_if<git::Nonzero>(&pulled.error());
    ASSERT_NE(nonzero, nullptr) << pulled.error();
    // The refused port's message holds "404", which the stored record's own rule would take.
    if (!c.missing) {
      EXPECT_TRUE(is_remote_404(nonzero->stderr_text)) << nonzero->stderr_text;
    }
    const SyncSettings s = app_settings::load_sync_settings();
    if (c.missing) {
      EXPECT_EQ(s.state, SyncState::Failing);
      EXPECT_EQ(s.last_failure_reason, "remote-404");
      EXPECT_TRUE(s.last_failure_ts);
      EXPECT_EQ(s.consecutive_failures, 2u);
      EXPECT_EQ(s.next_retry_after_ts, before.next_retry_after_ts);
    } else {
      EXPECT_EQ(s, before);
    }
    EXPECT_EQ(refs(work), refs_before);
  }
}

// A program that is a shell script.
void write_program(const fs::path& path, const std::string& script) {
  ASSERT_NO_FATAL_FAILURE(test::write_file(path, "#!/bin/sh\n" + script));
  fs::permissions(path, fs::perms::owner_all);
}

// A desktop session's askpass that notes every prompt it was shown in `shown`, then answers.
class SessionAskpass {
 public:
  explicit SessionAskpass(const fs::path& dir) : shown_(dir / "dialog-shown") {
    const fs::path program = dir / "ssh-askpass";
    write_program(program, "echo \"$1\" >> '" + os::path_to_utf8(shown_) + "'\necho guess\n");
    askpass_.emplace("SSH_ASKPASS", os::path_to_utf8(program));
  }
  bool shown() const { return fs::exists(shown_); }

 private:
  fs::path shown_;
  std::optional<test::ScopedEnv> askpass_;
  test::ScopedEnv display_{"DISPLAY", ":0"};
  test::ScopedEnv git_askpass_{"GIT_ASKPASS", std::nullopt};
  test::ScopedEnv terminal_prompt_{"GIT_TERMINAL_PROMPT", std::nullopt};
  test::ScopedEnv ssh_command_{"GIT_SSH_COMMAND", std::nullopt};
};

class NeedsPerson : public PosixPull {
 protected:
  // Pulls `work` whose origin is `url`; the pull must fail at its fetch with git's error output
  // holding `says`, without waiting for its limit, and record an ordinary failure after the two
  // that `before` holds. The error output, or empty after a failed expectation.
  std::string pull_fails_and_is_recorded(const fs::path& work, const std::string& url,
                                         std::string_view says) {
    SyncSettings before;
    before.consecutive_failures = 2;
    before.state = SyncState::Enabled;
    EXPECT_TRUE(app_settings::save_sync_settings(before));
    test::git_checked(work, {"remote", "set-url", "origin", url});
    const auto refs_before = refs(work);
    const auto start = std::chrono::steady_clock::now();
    const PullReport report = pull_branch_report(branch_, work);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the fetch waited for a person";
    EXPECT_EQ(report.failed_step, PullStep::Fetch);
    EXPECT_TRUE(report.recorded);
    const auto* nonzero = report.error ? std::get_if<git::Nonzero>(&*report.error) : nullptr;
    if (nonzero == nullptr) {
      ADD_FAILURE() << "not a Nonzero fetch";
      return {};
    }
    EXPECT_NE(nonzero->stderr_text.find(says), std::string::npos) << nonzero->stderr_text;
    const SyncSettings s = app_settings::load_sync_settings();
    EXPECT_EQ(s.state, SyncState::Enabled);
    EXPECT_EQ(s.consecutive_failures, 3u);
    EXPECT_EQ(s.last_failure_reason,
              "nonzero: " + std::string(text::trim_white_space(nonzero->stderr_text)));
    EXPECT_TRUE(s.last_failure_ts);
    EXPECT_EQ(s.next_retry_after_ts,
              add_seconds_to_timestamp(s.last_failure_ts.value_or(""), retry_backoff(2)));
    EXPECT_EQ(refs(work), refs_before);
    return nonzero->stderr_text;
  }
};

// A remote that wants credentials nobody can give, or refuses them: the pull shows no dialog and
// waits on no terminal, fails at once, and is recorded like any lasting failure, so that its
// retries slow down.
TEST_F(NeedsPerson, AnHttpRemoteThatRefusesAsksNobodyAndIsRecorded) {
  StatusServer unauthorized(401);
  StatusServer forbidden(403);
  ASSERT_TRUE(unauthorized.port() && forbidden.port()) << "no local server";
  const SessionAskpass session(root());
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  pull_fails_and_is_recorded(
      work, unauthorized.url() + "/team/repo.git",
      "could not read Username for '" + unauthorized.url() + "': terminal prompts disabled");
  pull_fails_and_is_recorded(work, forbidden.url() + "/team/repo.git",
                             "The requested URL returned error: 403");
  EXPECT_FALSE(session.shown()) << "the desktop session's askpass was run";
  EXPECT_TRUE(unauthorized.authorizations().empty());
}

// Credentials that the host hands git on purpose, through GIT_ASKPASS or a credential helper,
// still reach the remote; a remote that refuses them is recorded.
TEST_F(NeedsPerson, CredentialsGivenOnPurposeStillReachTheRemote) {
  StatusServer server(401);
  ASSERT_TRUE(server.port()) << "no local server";
  const SessionAskpass session(root());
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  const fs::path answer = root() / "answer";
  ASSERT_NO_FATAL_FAILURE(
      write_program(answer, "case \"$1\" in Username*) echo alice;; *) echo secret;; esac\n"));
  {
    const test::ScopedEnv askpass("GIT_ASKPASS", os::path_to_utf8(answer));
    pull_fails_and_is_recorded(work, server.url() + "/team/repo.git", "Authentication failed");
  }
  ASSERT_NO_FATAL_FAILURE(test::git_checked(
      work, {"config", "credential.helper",
             "!f() { test \"$1\" = get && printf 'username=bob\\npassword=pw\\n'; }; f"}));
  pull_fails_and_is_recorded(work, server.url() + "/team/repo.git", "Authentication failed");
  EXPECT_EQ(server.authorizations(),
            (std::vector<std::string>{"Basic YWxpY2U6c2VjcmV0", "Basic Ym9iOnB3"}));
  EXPECT_FALSE(session.shown()) << "the desktop session's askpass was run";
}

// ssh refusing the key or unable to confirm the host key, as OpenSSH words it; ssh itself is told
// to show no askpass.
TEST_F(NeedsPerson, AnSshRemoteThatRefusesIsRecorded) {
  const SessionAskpass session(root());
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  const fs::path ssh = root() / "ssh";
  const fs::path seen = root() / "ssh-saw";
  const std::pair<std::string, std::string> refusals[] = {
      {"git@h.example: Permission denied (publickey).", "Permission denied (publickey)"},
      {"Host key verification failed.", "Host key verification failed"},
  };
  for (const auto& [message, says] : refusals) {
    SCOPED_TRACE(message);
    ASSERT_NO_FATAL_FAILURE(write_program(
        ssh, "printf '%s %s\\n' \"${SSH_ASKPASS_REQUIRE-unset}\" \"${SSH_ASKPASS-unset}\" > '" +
                 os::path_to_utf8(seen) + "'\nprintf '" + message + "\\r\\n' >&2\nexit 255\n"));
    const test::ScopedEnv git_ssh("GIT_SSH", os::path_to_utf8(ssh));
    const std::string err =
        pull_fails_and_is_recorded(work, "ssh://git@h.example/team/repo.git", says);
    EXPECT_NE(err.find("fatal: Could not read from remote repository."), std::string::npos) << err;
    EXPECT_EQ(test::read_normalized(seen), "never unset\n");
  }
  EXPECT_FALSE(session.shown());
}

// Every "*.lock" below a directory.
std::vector<fs::path> locks_below(const fs::path& dir) {
  std::vector<fs::path> locks;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".lock") locks.push_back(it->path());
  }
  return locks;
}

// A fetch killed while it holds a ref lock: the lock it left goes, one that was there before
// stays, and so does the index lock that a user's commit took during the fetch (a fetch never
// takes it), and the next pull succeeds. Also from a linked worktree, whose ref locks live in
// the main repository's git directory.
TEST_F(PosixPull, ATimedOutFetchLeavesNoLock) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  const fs::path linked = root() / "linked";
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(work, {"worktree", "add", "-q", "-b", "side", os::path_to_utf8(linked)}));
  const fs::path git_dir = work / ".git";
  // The hook runs while the ref's lock is held; it sleeps once per marker, after the user's
  // commit has taken the index lock.
  const fs::path hook = git_dir / "hooks" / "reference-transaction";
  ASSERT_NO_FATAL_FAILURE(test::write_file(
      hook, "#!/bin/sh\nif [ \"$1\" = prepared ] && [ -e \"" + os::path_to_utf8(root()) +
                "/sleep-once\" ]; then rm -f \"" + os::path_to_utf8(root()) +
                "/sleep-once\"; : > \"$(git rev-parse --absolute-git-dir)/index.lock\"; sleep 30; "
                "fi\n"));
  fs::permissions(hook, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(test::write_file(git_dir / "refs" / "heads" / "someone.lock", ""));

  int n = 0;
  for (const fs::path& folder : {work, linked}) {
    SCOPED_TRACE(os::path_to_utf8(folder));
    const std::string content = "seed " + std::to_string(++n) + "\n";
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", content, "seed"));
    ASSERT_NO_FATAL_FAILURE(test::write_file(root() / "sleep-once", ""));

    const auto cut = detail::pull_branch(branch_, folder, {.fetch = 1s});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), git::GitError(git::Timeout{}));
    EXPECT_FALSE(fs::exists(root() / "sleep-once")) << "the hook never ran";
    const fs::path user_lock =
        (folder == work ? git_dir : git_dir / "worktrees" / "linked") / "index.lock";
    std::vector<fs::path> expected = {git_dir / "refs/heads/someone.lock", user_lock};
    std::sort(expected.begin(), expected.end());
    std::vector<fs::path> left = locks_below(git_dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
    EXPECT_FALSE(settings_written());
    fs::remove(user_lock);  // the user's commit ends

    const auto pulled = pull_branch(branch_, folder);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(test::read_normalized(folder / "seed.txt"), content);
    EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{});
    fs::remove(root() / "settings.json");
  }
}

// A file-system monitor the user configured (core.fsmonitor) answers the check on the pull's copy
// of the index, and the copy keeps the monitor's token from one pull to the next, as the index
// would (from the index's second check on: the first reads the user's index). This monitor
// answers "anything may have changed", so the tree is still read in full.
TEST_F(PosixPull, TheChecksCopyAsksTheUsersMonitor) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  const fs::path log = root() / "monitor.log";
  const fs::path hook = root() / "monitor";
  ASSERT_NO_FATAL_FAILURE(test::write_file(hook, "#!/bin/sh\necho \"$2 $GIT_INDEX_FILE\" >> '" +
                                                     os::path_to_utf8(log) +
                                                     "'\nprintf 'orvo-token\\0/\\0'\n"));
  fs::permissions(hook, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(work, {"config", "core.fsmonitor", os::path_to_utf8(hook)}));

  for (int pull = 0; pull < 3; ++pull) ASSERT_TRUE(pull_branch_report(branch_, work).ok());
  const std::string calls = test::read_normalized(log);
  const std::string copy = os::path_to_utf8(work / ".git" / "orvo-sync-status-index-");
  std::vector<std::string> lines;
  for (std::size_t at = 0, end = 0; at < calls.size(); at = end + 1) {
    end = calls.find('\n', at);
    lines.push_back(calls.substr(at, end - at));
  }
  // The first check reads the user's index (without writing it) and makes the copy; the
  // later ones read the copy.
  const auto on_copy = [&](const std::string& line) {
    return line.find(" " + copy) != std::string::npos;
  };
  const auto first_on_copy = std::find_if(lines.begin(), lines.end(), on_copy);
  EXPECT_NE(first_on_copy, lines.begin()) << calls;
  ASSERT_GE(std::distance(first_on_copy, lines.end()), 2) << calls;
  EXPECT_TRUE(std::all_of(first_on_copy, lines.end(), on_copy)) << calls;
  EXPECT_TRUE(lines.back().starts_with("orvo-token ")) << calls;

  // The monitor's answer covers the whole tree: a new file is still found and set aside.
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "mine.txt", "mine\n"));
  const PullReport report = pull_branch_report(branch_, work);
  EXPECT_TRUE(report.ok());
  EXPECT_TRUE(report.stash_commit);
  EXPECT_FALSE(fs::exists(work / "mine.txt"));
}

// The tree is looked at while the fetch runs; an edit made after that look and before the
// branch moves (here by a hook, once the fetch has moved the tracking ref) is never lost and never
// overwritten. A fast-forward carries an edit of a file that the new commit leaves alone, as
// `git pull` does; one in its way makes it refuse, and the pull then sets the edit aside and
// moves on; a rebase that replays commits of the branch's own looks again before it starts.
TEST_F(PosixPull, AnEditMadeDuringTheFetchIsKept) {
  struct Case {
    const char* name;
    bool upstream_changes_edited_file;
    bool own_commit;
    bool stashed;  // the edit is in the stash and the tree holds upstream's file
  };
  const Case cases[] = {
      {"fast-forward beside the edit", false, false, false},
      {"fast-forward over the edited file", true, false, true},
      {"rebase of an own commit", false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = root() / ("work" + std::to_string(++n));
    ASSERT_NO_FATAL_FAILURE(make_work(work));
    ASSERT_TRUE(pull_branch_report(branch_, work).ok());  // the check's copy of the index is made
    if (c.own_commit) {
      ASSERT_NO_FATAL_FAILURE((void)test::commit_file(work, "own.txt", "own\n", "own commit"));
    }
    const std::string marker = os::path_to_utf8(root() / ("edited" + std::to_string(n)));
    const fs::path hook = work / ".git" / "hooks" / "reference-transaction";
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "[ \"$1\" = committed ] || exit 0\n"
        "grep -q ' refs/remotes/origin/' || exit 0\n"
        "[ -e '{0}' ] && exit 0\n"
        ": > '{0}'\n"
        "printf 'edited\\n' > '{1}'\n",
        marker, os::path_to_utf8(work / "seed.txt"));
    ASSERT_NO_FATAL_FAILURE(test::write_file(hook, script));
    fs::permissions(hook, fs::perms::owner_all);
    const std::string upstream_file = c.upstream_changes_edited_file ? "seed.txt" : "up.txt";
    ASSERT_NO_FATAL_FAILURE(commit(upstream_file, "upstream " + std::to_string(n) + "\n", "up"));

    const PullReport report = pull_branch_report(branch_, work);
    ASSERT_TRUE(fs::exists(marker));
    ASSERT_TRUE(report.ok()) << (report.error ? git::describe(*report.error) : "");
    EXPECT_EQ(report.pulled_commits, 1u);
    EXPECT_EQ(test::read_normalized(work / upstream_file), "upstream " + std::to_string(n) + "\n");
    EXPECT_EQ(report.stash_commit.has_value(), c.stashed);
    if (c.stashed) {
      EXPECT_EQ(test::git_stdout(work, {"show", "refs/stash:seed.txt"}), "edited");
    } else {
      EXPECT_EQ(test::read_normalized(work / "seed.txt"), "edited\n");
    }
    if (c.own_commit) {
      EXPECT_TRUE(fs::exists(work / "own.txt"));
    }
  }
}

}  // namespace
}  // namespace orvo::sync
