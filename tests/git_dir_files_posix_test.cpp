// Files in a git directory as someone who can write there leaves them: a FIFO where a file is
// read never blocks the reader, a link where a file is written is never written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "common/git/repository.h"
#include "common/os/file.h"
#include "common/os/machine.h"
#include "common/sync/status_index.h"
#include "common/sync/sync.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GitDirFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_) << root_.error().message();
    fs::create_directories(git_dir() / "rebase-merge");
    fs::create_directories(git_dir() / "sequencer");
  }
  fs::path work() const { return root_->path() / "work"; }
  fs::path git_dir() const { return work() / ".git"; }
  fs::path outside() const { return root_->path() / "outside"; }
  fs::path root_path() const { return root_->path(); }

 private:
  tl::expected<test::TempDir, std::error_code> root_ = test::TempDir::make("orvo-git-dir-files");
};

// Runs `read` while a FIFO without a writer is at `fifo`. A reader that opens it as a file
// would wait for ever: it is let go by a writer after a generous while, and the case fails.
void expect_no_wait(const fs::path& fifo, const std::function<void()>& read) {
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "waited on the FIFO at " << fifo;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  fs::remove(fifo);
}

TEST_F(GitDirFiles, AFifoAtANameThatIsReadIsNeverWaitedOn) {
  struct Case {
    fs::path name;
    std::function<void()> read;
  };
  const Case cases[] = {
      {git_dir() / "index", [&] { EXPECT_EQ(status_index(git_dir(), "work"), std::nullopt); }},
      {git_dir() / "HEAD", [&] { EXPECT_EQ(git::head_ref(git_dir()), std::nullopt); }},
      {git_dir() / "HEAD", [&] { EXPECT_FALSE(checked_out_branch(work())); }},
      {git_dir() / "commondir", [&] { EXPECT_EQ(git::common_dir(git_dir()), fs::path()); }},
      {git_dir() / "rebase-merge" / "head-name",
       [&] { EXPECT_EQ(git::read_rebase_state(git_dir()).head_name, std::nullopt); }},
      {git_dir() / "sequencer" / "todo",
       [&] { EXPECT_EQ(git::operation_in_progress(git_dir()), "cherry-pick"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.string());
    expect_no_wait(c.name, c.read);
  }
  // A ".git" that is a FIFO names no git directory.
  fs::remove_all(git_dir());
  expect_no_wait(git_dir(), [&] { EXPECT_EQ(git::gitfile_dir(work()), std::nullopt); });
}

TEST_F(GitDirFiles, NewFilesAreNeverWrittenThroughALink) {
  test::write_file(outside(), "victim\n");
  const fs::path name = git_dir() / "orvo-sync-rebase";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to a file", [&] { fs::create_symlink(outside(), name); }},
      {"a dangling link", [&] { fs::create_symlink(root_path() / "nothing-yet", name); }},
      {"a regular file", [&] { test::write_file(name, "there\n"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    for (const bool rewrite : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rewrite ? ", rewritten" : ", replaced"));
      c.plant();
      const auto made = os::write_new_file(name, "new\n");
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), std::make_error_code(std::errc::file_exists));
      EXPECT_FALSE(fs::exists(root_path() / "nothing-yet"));
      // Replacing renames over the name, or swaps names with what is there: the link or file
      // there goes, its target stays as it was.
      ASSERT_TRUE(rewrite ? os::rewrite_file(name, "replaced\n")
                          : os::replace_file(name, "replaced\n"));
      EXPECT_EQ(fs::symlink_status(name).type(), fs::file_type::regular);
      EXPECT_EQ(os::read_file(name), "replaced\n");
      EXPECT_EQ(os::read_file(outside()), "victim\n");
      EXPECT_FALSE(fs::exists(root_path() / "nothing-yet"));
      fs::remove(name);
    }
  }
  // Nothing is left beside the file: the temporary one was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(git_dir()), fs::directory_iterator()), 2);
}

// The copy of the index was written through a temporary name that anyone could tell ahead
// (its pid): a link planted there received the index's bytes.
TEST_F(GitDirFiles, TheCopyOfTheIndexIsNeverWrittenThroughALink) {
  test::write_file(outside(), "victim\n");
  test::write_file(git_dir() / "index", "index bytes" + std::string(20, 'c'));
  const auto first = status_index(git_dir(), "work");
  ASSERT_TRUE(first);
  fs::remove(first->path);
  fs::path planted = first->path;
  planted += "." + std::to_string(os::current_process_id()) + ".tmp";
  fs::create_symlink(outside(), planted);
  const auto again = status_index(git_dir(), "work");
  ASSERT_TRUE(again);
  EXPECT_EQ(os::read_file(again->path), "index bytes" + std::string(20, 'c'));
  EXPECT_EQ(os::read_file(outside()), "victim\n");

  // A link at the copy's own name is no copy: git would read the file it names as the index.
  fs::remove(again->path);
  fs::create_symlink(outside(), again->path);
  const auto third = status_index(git_dir(), "work");
  ASSERT_TRUE(third);
  EXPECT_EQ(fs::symlink_status(third->path).type(), fs::file_type::regular);
  EXPECT_EQ(os::read_file(third->path), "index bytes" + std::string(20, 'c'));
  EXPECT_EQ(os::read_file(outside()), "victim\n");
}

}  // namespace
}  // namespace orvo::sync
