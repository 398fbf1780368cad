// Files replaced whole: a target holds its old text or its new text, never a
// part, and no temporary file outlives a failure.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/staged_file.hpp"

namespace relvo {
namespace {

namespace fs = std::filesystem;

class StagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("staged_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(StagedFiles, TargetsChangeOnlyWhenEveryTextIsComplete) {
  replace_files({{path("a"), "old a"}, {path("b"), "old b"}});
  // The second file cannot be created: the first keeps its old text.
  EXPECT_THROW(replace_files({{path("a"), "new a"}, {path("missing/b"), "new b"}}), std::system_error);
  EXPECT_EQ(read(path("a")), "old a");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
  replace_files({{path("a"), "new a"}, {path("b"), ""}});
  EXPECT_EQ(read(path("a")), "new a");
  EXPECT_EQ(read(path("b")), "");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StagedFiles, TheTargetIsUntouchedUntilCommit) {
  replace_file(path("t"), "old");
  {
    StagedFile f(path("t"));
    f.write("new text");
    EXPECT_EQ(read(path("t")), "old");
    EXPECT_EQ(fs::path(f.temp_path()).parent_path(), dir_);
    EXPECT_EQ(read(f.temp_path()), "new text");
  }  // dropped without commit
  EXPECT_EQ(read(path("t")), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"t"}));
}

// What is at a target decides what a write does to it.
class TargetKinds : public StagedFiles {
 protected:
  enum Outcome { Replaced, WrittenInto, Refused };
  struct Case {
    std::string name;
    std::function<int(const std::string&)> make;  // 0 when made
    Outcome outcome;
    std::string kind;  // as a refusal names it
  };

  static int device(const std::string& p, mode_t type) { return ::mknod(p.c_str(), type | 0666, makedev(1, 3)); }
  static int socket_at(const std::string& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.size() >= sizeof addr.sun_path) return -1;
    p.copy(addr.sun_path, p.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return rc;
  }
  static int symlink_to(const std::string& to, const std::string& p) { return ::symlink(to.c_str(), p.c_str()); }

  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    ASSERT_EQ(c.make(p), 0) << std::strerror(errno);
    struct stat was {};
    const bool existed = ::lstat(p.c_str(), &was) == 0;
    const auto before = entries();
    switch (c.outcome) {
      case Replaced: {
        replace_file(p, "new");
        struct stat now {};
        ASSERT_EQ(::lstat(p.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(read(p), "new");
        auto expected = before;
        if (!existed) expected.push_back(c.name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries(), expected);
        break;
      }
      case WrittenInto: {
        {
          StagedFile f(p);
          EXPECT_EQ(f.temp_path(), "");
          f.write("new");
          f.commit();
        }
        struct stat now {};
        ASSERT_EQ(::lstat(p.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(entries(), before);
        break;
      }
      case Refused: {
        try {
          StagedFile f(p);
          ADD_FAILURE() << "not refused";
        } catch (const FileKindError& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + p + "' is " + c.kind + ":"));
        }
        struct stat now {};
        ASSERT_EQ(::lstat(p.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(entries(), before);  // nothing created, nothing left behind
        break;
      }
    }
    EXPECT_EQ(read(path("linked")), "linked");  // what a replaced link named is kept
  }

  void SetUp() override {
    StagedFiles::SetUp();
    std::ofstream(path("linked")) << "linked";
    // Opening a FIFO would wait for a reader: a write that did ends the
    // test by SIGALRM rather than hanging it.
    ::alarm(60);
  }
  void TearDown() override {
    ::alarm(0);
    StagedFiles::TearDown();
  }
};

TEST_F(TargetKinds, OnlyARegularFileOrAMissingPathIsReplaced) {
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) { return 0; }, Replaced, ""},
      {"regular", [](const std::string& p) { return replace_file(p, "old"), 0; }, Replaced, ""},
      {"link-to-regular", [this](const std::string& p) { return symlink_to(path("linked"), p); }, Replaced, ""},
      {"dangling-link", [this](const std::string& p) { return symlink_to(path("nothing"), p); }, Replaced, ""},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666); }, Refused, "a FIFO"},
      {"socket", socket_at, Refused, "a socket"},
      {"directory",
       [](const std::string& p) { return ::mkdir(p.c_str(), 0777) || ::mkdir((p + "/inner").c_str(), 0777); },
       Refused, "a directory"},
      {"link-to-fifo", [this](const std::string& p) { return symlink_to(path("fifo"), p); }, Refused, "a FIFO"},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(TargetKinds, ACharacterDeviceIsWrittenIntoAndABlockDeviceRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mknod of a device node needs root";
  }
  const std::vector<Case> cases = {
      {"null", [](const std::string& p) { return device(p, S_IFCHR); }, WrittenInto, ""},
      {"link-to-null", [this](const std::string& p) { return symlink_to(path("null"), p); }, WrittenInto, ""},
      {"block", [](const std::string& p) { return device(p, S_IFBLK); }, Refused, "a block device"},
  };
  for (const Case& c : cases) check(c);
}

// The target is looked at again before the rename: what it became meanwhile
// is not replaced either.
TEST_F(TargetKinds, ATargetThatChangedKindWhileWrittenIsNotReplaced) {
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666); }, Refused, "a FIFO"},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0777); }, Refused, "a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    replace_file(p, "old");
    {
      StagedFile f(p);
      f.write("new");
      ASSERT_EQ(::unlink(p.c_str()), 0);
      ASSERT_EQ(c.make(p), 0);
      try {
        f.commit();
        ADD_FAILURE() << "replaced";
      } catch (const FileKindError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + p + "' became " + c.kind));
      }
    }
    struct stat now {};
    ASSERT_EQ(::lstat(p.c_str(), &now), 0);
    EXPECT_FALSE(S_ISREG(now.st_mode));
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"directory", "fifo", "linked"}));
}

// A replaced file's text is never open to more readers than it was: the
// temporary file has the target's bits before a byte is written.
TEST_F(StagedFiles, TheTemporaryFileHasTheTargetsBitsFromItsCreation) {
  const mode_t old_umask = ::umask(027);
  std::ofstream(path("linked")) << "linked";
  ASSERT_EQ(::chmod(path("linked").c_str(), 0604), 0);
  struct Case {
    std::string name;
    int bits;   // of the target; -1: none
    int later;  // set while the text is written; -1: not changed
    mode_t at_creation;
    mode_t committed;
  };
  const std::vector<Case> cases = {
      {"new", -1, -1, 0600, 0640},  // 0666 less the umask, once complete
      {"r600", 0600, -1, 0600, 0600},
      {"r640", 0640, -1, 0640, 0640},
      {"r444", 0444, -1, 0444, 0444},
      {"r644-then-600", 0644, 0600, 0644, 0600},
      {"link", -1, -1, 0604, 0604},  // a link to a 0604 file
  };
  ASSERT_EQ(::symlink(path("linked").c_str(), path("link").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    if (c.bits >= 0) {
      std::ofstream(p) << "old";
      ASSERT_EQ(::chmod(p.c_str(), c.bits), 0);
    }
    StagedFile f(p);
    struct stat st {};
    ASSERT_EQ(::stat(f.temp_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, c.at_creation);
    if (c.later >= 0) {
      ASSERT_EQ(::chmod(p.c_str(), c.later), 0);
    }
    f.write("new");
    f.commit();
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.committed);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(::umask(old_umask), 027u);  // read, never changed
}

TEST_F(StagedFiles, NewFilesGetTheUsualPermissions) {
  const mode_t old = ::umask(022);
  replace_file(path("p"), "x");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StagedFiles, AReplacedFileKeepsItsPermissionBits) {
  const mode_t old_umask = ::umask(077);
  for (mode_t mode : {0600, 0640, 0644, 0444}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    replace_file(path("r"), "old");
    ASSERT_EQ(::chmod(path("r").c_str(), mode), 0);
    replace_file(path("r"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path("r").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read(path("r")), "new");
  }
  ::umask(old_umask);
}

// The group of a replaced file is kept: its readers stay who they were. A
// writer that may not give that group lets no group in instead.
class ReplacedGroups : public StagedFiles {
 protected:
  static constexpr gid_t kOther = 65534;  // nogroup
  static constexpr gid_t kMember = 1;     // a group the writer below may be in
  static constexpr uid_t kWriter = 65534;

  void SetUp() override {
    StagedFiles::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "giving files other groups, and writing as another user, needs root";
  }
  // A target of root's with `mode` and group `gid`.
  void make_target(const std::string& p, mode_t mode, gid_t gid) {
    std::ofstream(p) << "old";
    ASSERT_EQ(::chown(p.c_str(), 0, gid), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static std::pair<gid_t, mode_t> group_and_mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_gid, st.st_mode & 07777};
  }
};

TEST_F(ReplacedGroups, AReplacedFileKeepsItsGroupFromTheTemporaryFilesCreation) {
  struct Case {
    std::string name;
    mode_t mode;
    gid_t gid;
    mode_t later_mode;  // set while the text is written
    gid_t later_gid;
  };
  const std::vector<Case> cases = {
      {"kept", 0640, kOther, 0640, kOther},
      {"root-group", 0660, 0, 0660, 0},
      {"regrouped-while-written", 0640, kOther, 0640, kMember},
      {"narrowed-while-written", 0664, kOther, 0600, kMember},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    make_target(p, c.mode, c.gid);
    StagedFile f(p);
    EXPECT_EQ(group_and_mode(f.temp_path()), std::make_pair(c.gid, c.mode));  // before a byte is in it
    ASSERT_EQ(::chown(p.c_str(), 0, c.later_gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.later_mode), 0);
    f.write("new");
    f.commit();
    EXPECT_EQ(group_and_mode(p), std::make_pair(c.later_gid, c.later_mode));
    EXPECT_EQ(read(p), "new");
  }
}

// Written by an unprivileged user (kWriter, whose own group is kOther): a
// member of the target's group gives it; anyone else clears the group's bits,
// and others keep only what the group had, since the group's members now
// count as others.
TEST_F(ReplacedGroups, AWriterThatMayNotGiveTheGroupLetsNoGroupIn) {
  struct Case {
    std::string name;
    mode_t mode;  // of the target, whose group is kMember
    bool member;  // whether the writer is in kMember
    gid_t gid;    // of the new file
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"member-0640", 0640, true, kMember, 0640},
      {"stranger-0640", 0640, false, kOther, 0600},
      {"stranger-0660", 0660, false, kOther, 0600},
      {"stranger-0644", 0644, false, kOther, 0604},
      {"stranger-0604", 0604, false, kOther, 0600},  // the group's members could not read it
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    make_target(p, c.mode, kMember);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const gid_t groups[] = {kMember};
      if (::setgroups(c.member ? 1 : 0, groups) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
          ::setresuid(kWriter, kWriter, kWriter) != 0)
        ::_exit(2);
      try {
        StagedFile f(p);
        if (group_and_mode(f.temp_path()) != std::make_pair(c.gid, c.expected)) ::_exit(3);
        f.write("new");
        f.commit();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ::_exit(4);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: privileges not dropped, 3: temporary file's group or bits, 4: thrown";
    EXPECT_EQ(group_and_mode(p), std::make_pair(c.gid, c.expected));
    EXPECT_EQ(read(p), "new");
  }
}

// A pseudo-terminal: the test holds its master side; output bytes pass
// unchanged.
struct PseudoTerminal {
  PseudoTerminal() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_oflag &= ~OPOST;
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~PseudoTerminal() {
    ::close(master);
    ::close(slave);
  }
  std::string slave_path() const { return ::ttyname(slave); }
  int master = -1;
  int slave = -1;
};

// Reads the pty's master side until stopped: at most `chunk` bytes every
// `pause`.
class PtyReader {
 public:
  PtyReader(int fd, std::size_t chunk, std::chrono::milliseconds pause)
      : thread_([this, fd, chunk, pause] {
          std::string buf(chunk, '\0');
          while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n > 0) {
              read_.append(buf.data(), static_cast<std::size_t>(n));
              count_ += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~PtyReader() { stop(); }
  std::size_t count() const { return count_; }
  // Returns what was read.
  const std::string& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return read_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::string read_;
  std::thread thread_;
};

// Writes into terminals. A write that waited for good ends the test by
// SIGALRM rather than hanging it.
class TerminalWrites : public StagedFiles {
 protected:
  void SetUp() override {
    StagedFiles::SetUp();
    ::alarm(60);
  }
  void TearDown() override {
    ::alarm(0);
    StagedFiles::TearDown();
  }
};

// A terminal that does not take the text fails the write within about a
// second of the first write, counted over every write and every wait of
// the file, with an error naming the terminal.
TEST_F(TerminalWrites, ATerminalThatDoesNotTakeTheTextFailsTheWriteWithinASecond) {
  struct Case {
    std::string name;
    bool stopped;       // output suspended (as by ^S)
    std::size_t chunk;  // read from the master every 20 ms; 0: nobody reads
    std::size_t size;   // of the text, written in pieces of 16 KiB at most
  };
  const std::vector<Case> cases = {
      {"stopped", true, 0, 100},
      {"unread", false, 0, 1 << 20},
      {"read-slowly", false, 256, 1 << 20},  // about 12 KiB a second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal pty;
    if (c.stopped) {
      ASSERT_EQ(::tcflow(pty.slave, TCOOFF), 0);
    }
    std::optional<PtyReader> reader;
    if (c.chunk) reader.emplace(pty.master, c.chunk, std::chrono::milliseconds(20));
    const std::string text(c.size, 'x');
    const auto start = std::chrono::steady_clock::now();
    try {
      StagedFile f(pty.slave_path());
      for (std::size_t at = 0; at < text.size(); at += 16384) f.write(std::string_view(text).substr(at, 16384));
      ADD_FAILURE() << "the whole text was taken";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::timed_out);
      EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot write '" + pty.slave_path() + "' within a second"));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(10));  // far more than a second, for a busy machine
    if (reader) {
      EXPECT_THAT(reader->stop().size(), ::testing::AllOf(::testing::Gt(0u), ::testing::Lt(c.size)));
    }
  }
}

// A terminal that keeps up takes all of a text larger than its buffer: the
// writer waits for it rather than failing when it is full.
TEST_F(TerminalWrites, ATerminalThatIsReadTakesTheWholeText) {
  PseudoTerminal pty;
  PtyReader reader(pty.master, 65536, std::chrono::milliseconds(0));
  std::string text;
  for (int i = 0; text.size() < 128 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  {
    StagedFile f(pty.slave_path());
    f.write(text);
    f.commit();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reader.count() < text.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string& got = reader.stop();
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

// A process that has ended: its pid names no process until it is reused.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(StagedFiles, EndedWritersLeftoversRemoved) {
  const std::string dead = std::to_string(ended_process());
  const pid_t zombie = ::fork();  // ended, not yet reaped
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  const std::string ours = std::to_string(::getpid());
  const std::string live = std::to_string(::getppid());
  const std::vector<std::string> removed = {
      ".t." + dead + "-0.tmp",                     // its writer has ended
      ".t." + std::to_string(zombie) + "-0.tmp",  // so has this one
      ".t." + ours + "-999.tmp",                   // ours, and no writer of ours holds it
  };
  std::vector<std::string> kept = {
      ".t." + live + "-0.tmp",   // a live process other than ours may still write it
      ".t.1." + dead + "-0.tmp", // the temporary file of "t.1"
      ".u." + dead + "-0.tmp",
      ".t." + dead + "-0.tmp.x", // not of our naming
      ".t." + dead + ".tmp",
      ".t.-" + dead + "-0.tmp",
  };
  for (const auto& name : removed) std::ofstream(path(name)) << "half a report";
  for (const auto& name : kept) std::ofstream(path(name)) << "x";
  // Only regular files are removed: not a directory, nor a link (or what it names).
  fs::create_directory(path(".t." + dead + "-1.tmp"));
  std::ofstream(path("elsewhere")) << "kept";
  fs::create_symlink(path("elsewhere"), path(".t." + dead + "-2.tmp"));
  kept.insert(kept.end(), {".t." + dead + "-1.tmp", ".t." + dead + "-2.tmp", "elsewhere", "t"});

  // Wait until the zombie is one (its pid answers until it is reaped).
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
  replace_file(path("t"), "report");
  ::waitpid(zombie, nullptr, 0);

  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(), kept);
  EXPECT_EQ(read(path("elsewhere")), "kept");
}

TEST_F(StagedFiles, ATemporaryFileThatIsStillBeingWrittenIsKept) {
  // Ours: two writers of one target in this process.
  {
    StagedFile first(path("t"));
    first.write("first");
    StagedFile second(path("t"));
    second.write("second");
    EXPECT_TRUE(fs::exists(first.temp_path()));
    first.commit();
    second.commit();
  }
  EXPECT_EQ(read(path("t")), "second");
  // A writer whose pid we cannot see as alive (another pid namespace) still
  // holds its lock.
  const std::string foreign = path(".t." + std::to_string(ended_process()) + "-0.tmp");
  const int fd = ::open(foreign.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  replace_file(path("t"), "third");
  EXPECT_TRUE(fs::exists(foreign));
  ::close(fd);
  replace_file(path("t"), "fourth");
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_EQ(entries(), (std::vector<std::string>{"t"}));
}

// Different spellings of one file are the same file; what is not yet written
// is compared by its directory and name.
TEST_F(StagedFiles, ASlotKnowsTheFileHoweverItIsSpelled) {
  fs::create_directory(dir_ / "logs");
  std::ofstream(path("logs/report.xml")) << "r";
  fs::create_symlink(path("logs/report.xml"), path("link.xml"));
  fs::create_hard_link(path("logs/report.xml"), path("hard.xml"));
  fs::create_directory_symlink(path("logs"), path("alias"));
  std::ofstream(path("other.xml")) << "o";
  const std::string relative = fs::relative(dir_ / "logs", fs::current_path()).string();

  struct Case {
    std::string asked;
    std::string own;  // a file of the server's, written or not
    bool same;
  };
  const std::vector<Case> cases = {
      {path("logs//./report.xml"), path("logs/report.xml"), true},
      {relative + "/report.xml", path("logs/report.xml"), true},
      {path("link.xml"), path("logs/report.xml"), true},
      {path("hard.xml"), path("logs/report.xml"), true},
      {path("alias/report.xml"), path("logs/report.xml"), true},
      {path("alias/not-yet.xml"), path("logs/./not-yet.xml"), true},
      {path("logs/not-yet.xml"), path("logs/report.xml"), false},
      {path("other.xml"), path("logs/report.xml"), false},
      {path("report.xml"), path("logs/report.xml"), false},
      {path("not-yet.xml"), path("logs/not-yet.xml"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked + " vs " + c.own);
    EXPECT_EQ(FileSlot(c.asked).same_file_as(c.own), c.same);
  }
}

TEST_F(StagedFiles, ASlotKnowsADirectory) {
  fs::create_directory(dir_ / "d");
  fs::create_directory_symlink(path("d"), path("dlink"));
  std::ofstream(path("f")) << "f";
  for (const std::string& p : {path("d"), path("d/"), path("dlink"), path("d/."), path("d/.."), std::string()})
    EXPECT_EQ(FileSlot(p).kind(), FileKind::Directory) << p;
  EXPECT_EQ(FileSlot(path("f")).kind(), FileKind::Regular);
  EXPECT_EQ(FileSlot(path("d/new")).kind(), FileKind::Absent);
  EXPECT_THROW(FileSlot(path("missing/f")), std::system_error);
  EXPECT_THROW(FileSlot(path("f") + std::string(1, '\0') + "x"), std::system_error);
}

}  // namespace
}  // namespace relvo
