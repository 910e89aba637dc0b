// arcfeed as the queue of a sysop's inbox, end to end on the built program:
// complete deliveries only, failed ones out of the way, one run per
// archive, interrupts and leftovers, all or nothing in the moves, valid
// zips, formats and sizes, statuses. Archives come from the real tools
// where they exist (zip, tar, gzip, bzip2, xz, compress), from libarchive's
// writer otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "tests/arcfeed/fixture.h"

namespace {

using namespace arcfeed_test;

// Runs a shell command (the real archivers) in `dir`.
void shell(const fs::path& dir, const std::string& cmd) {
  // The command goes to the shell as it is, so it may hold pipes and redirections; only dir is
  // quoted. The && keeps it from running elsewhere if the cd fails. A failed assertion leaves this
  // helper alone, and the calling test goes on, marked as failed.
  const std::string full = "cd '" + dir.string() + "' && " + cmd;
  ASSERT_EQ(std::system(full.c_str()), 0) << full;
}

// Root decides two things in these tests: whether a tmpfs can be mounted, and whether Undeletable
// uses the immutable flag or directory permissions.
bool is_root() {
  return geteuid() == 0;
}

// The "inflating:" lines of some runs' output, counted by path.
std::map<std::string, int> inflated(const std::vector<std::string>& outputs) {
  std::map<std::string, int> seen;
  for (const std::string& out : outputs) {
    std::size_t pos = 0;
    while ((pos = out.find("  inflating: ", pos)) != std::string::npos) {
      // Skips the 13 characters of the marker itself, so that what is cut out next is the bare
      // path. A path seen in two runs gets the count 2, which is how a double unpacking shows.
      pos += 13;
      const std::size_t end = out.find('\n', pos);
      ++seen[out.substr(pos, end - pos)];
    }
  }
  return seen;
}

// Staging directories left in `dir`.
std::vector<fs::path> staging_dirs(const fs::path& dir) {
  // Looks at the top level of dir alone and goes by the name prefix; the order of the result is
  // whatever the file system gives.
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".arcfeed-")) found.push_back(e.path());
  return found;
}

// arcfeed started in the background, its output into files, so that a
// test can signal it in the middle of its work; `fsize` sets a file size
// limit, leaving SIGXFSZ as it is (arcfeed must ignore it itself).
class Background {
 public:
  Background(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& log,
             long fsize = -1)
      : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      // _exit leaves the child without running the exit handlers and buffers copied from the test
      // process. The codes 126 and 127 follow the shell's habit and tell a failed start from the
      // program's own statuses.
      if (chdir(cwd.c_str()) != 0) _exit(126);
      const int out = open((log.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((log.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      // An ignored signal stays ignored across execv, so the default is restored here; otherwise
      // the program could inherit the protection it has to set up for itself.
      signal(SIGXFSZ, SIG_DFL);
      if (fsize >= 0) {
        // Soft and hard limit are equal and survive execv. The limit holds for each file the
        // program writes, the two logs included, so it must leave room for their few lines.
        const rlimit lim{static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      std::vector<char*> argv{const_cast<char*>(ARCFEED_BIN)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the list by this null pointer. The strings themselves belong to
      // args, which is still alive in the child.
      argv.push_back(nullptr);
      execv(ARCFEED_BIN, argv.data());
      _exit(127);
    }
  }
  ~Background() {
    // status_ below 0 means the child has not been collected yet, so it is killed and waited for,
    // and nothing writes into the temporary directory while it is cleared. The test on pid_
    // matters after a failed fork: kill with -1 would signal every process the user may reach.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  // Waits until `ready` holds (true), or the program has ended (false).
  template <typename Pred>
  bool wait_for(Pred ready) {
    // Polls every millisecond, 60,000 times, so it gives up after a minute or somewhat more. That
    // also returns false, but with status_ still unset.
    for (int i = 0; i < 60000; ++i) {
      if (ready()) return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // The child is collected here and its pid is spent, so the status is stored for wait(). A
        // normal exit gives its code, a death by signal 128 plus the number: 137 for SIGKILL,
        // which is 9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void send(int sig) { kill(pid_, sig); }
  int wait() {
    // A second call, or one after wait_for has seen the end, returns the stored status; another
    // waitpid would find no such child.
    if (status_ >= 0) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string out() const { return read_file(log_.string() + ".out"); }
  std::string err() const { return read_file(log_.string() + ".err"); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  // -1 until the child has been collected. Real statuses start at 0, so the sign alone tells the
  // two apart.
  int status_ = -1;
};

// A small tmpfs (root only), unmounted at the end.
class Tmpfs {
 public:
  Tmpfs(const fs::path& dir, const std::string& options) : dir_(dir) {
    fs::create_directories(dir);
    // The mount fails without the privilege for it, even as root in some containers. Callers ask
    // mounted() and skip the test instead of running it on the ordinary file system.
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// Adds a small source tree, src/, from which the real archivers make their archives.
class ArcfeedQueue : public ArcfeedRun {
 protected:
  void SetUp() override {
    ArcfeedRun::SetUp();
    fs::create_directories(root_ / "src/sub");
    // The two files come to 3000 + 200 = 3200 bytes. SizeLimits chooses its limits around that
    // sum, so a change here must be matched there.
    write_file(root_ / "src/a.bag", batch(1, 3000));
    write_file(root_ / "src/sub/b.bag", batch(2));
  }
  // What the archives made from src/ unpack to.
  void expect_src_unpacked(const fs::path& out) {
    EXPECT_EQ(tree(out), (std::set<std::string>{"a.bag", "sub", "sub/b.bag"}));
    EXPECT_EQ(read_file(out / "a.bag"), batch(1, 3000));
    EXPECT_EQ(read_file(out / "sub/b.bag"), batch(2));
  }
  // A tar.gz that takes a while to unpack: 96 MB of zeros in three files.
  void make_big(const fs::path& archive) {
    // Zeros pack into a small archive that is quick to make and still means 96 MB of writing,
    // which gives a test time to act in the middle of a run. The source files are removed again,
    // so the archive is all that stays.
    shell(root_,
          "mkdir -p big && for i in 1 2 3; do head -c 32M /dev/zero > big/z$i.bag; done && "
          "tar czf '" +
              archive.string() + "' -C big . && rm -r big");
  }
  // Waits until `b` has written into its staging directory in `out`.
  bool staging_has_data(Background& b, const fs::path& out) {
    return b.wait_for([&] {
      // The unpacked entries are looked for in the subdirectory e of the staging directory. The
      // error code keeps exists from throwing if the directory vanishes between the listing and
      // the look.
      for (const fs::path& s : staging_dirs(out)) {
        std::error_code ec;
        if (fs::exists(s / "e/z1.bag", ec)) return true;
      }
      return false;
    });
  }
};

// ---- 1. Completeness ----

TEST_F(ArcfeedQueue, IncompleteArchivesWaitAMinuteThenAreSetAside) {
  // Both are made in root_, outside in/, so no run finds them. The names in the zip begin with
  // src/, those in the tar do not.
  shell(root_, "tar cf t.tar -C src a.bag sub && zip -q -r z.zip src");
  const std::string tar = read_file(root_ / "t.tar");
  // The tar cut at the end of its last entry: no end-of-archive blocks.
  std::string cut = tar.substr(0, tar.find_last_not_of('\0') + 1);
  // Cutting at the last non-zero byte also took the zero padding of the last entry, so the length
  // is rounded up to whole 512-byte blocks again: 5320 bytes would become 5632. What is missing
  // then is the end marker and nothing else.
  cut.resize((cut.size() + 511) / 512 * 512, '\0');
  write_file(root_ / "cut.tar", cut);
  const std::string zip = read_file(root_ / "z.zip");
  std::string cpio;
  // The newc format starts each header with 070701, the trailer's included, so the last occurrence
  // in the file is where the trailer begins and where the cpio case is cut.
  make_archive(root_ / "c.cpio", Format::kCpio, {{"a.bag", batch(1)}});
  cpio = read_file(root_ / "c.cpio");

  struct Case {
    std::string what, command, bytes;  // made by the command, else the bytes
  } cases[] = {
      {"tar without its end blocks", "", cut},
      {"the same in gzip", "gzip -c cut.tar", ""},
      {"the same in bzip2", "bzip2 -c cut.tar", ""},
      {"tar.gz cut in the middle", "tar czf - -C src . | head -c 100", ""},
      {"gzip without its trailer", "gzip -c t.tar | head -c -8", ""},
      {"bzip2 cut short", "bzip2 -c t.tar | head -c -20", ""},
      {"xz cut short", "xz -c t.tar | head -c -20", ""},
      {"zip without its central directory", "", zip.substr(0, zip.find("PK\1\2"))},
      {"zip cut in its first entry's data", "", zip.substr(0, 100)},
      {"cpio without its trailer", "", cpio.substr(0, cpio.rfind("070701"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.command.empty()) {
      write_file(root_ / "in/d.arc", c.bytes);
    } else {
      shell(root_, c.command + " > in/d.arc");
    }
    // Kept to show that the waiting archive was not altered, and read back from disk because most
    // cases are written by a shell command.
    const std::string bytes = read_file(root_ / "in/d.arc");
    // Modified just now, it may be an upload in progress: left as it is.
    set_age(root_ / "in/d.arc", std::chrono::seconds(0));
    const Outcome r = run({"in/*.arc", "out"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    // The reason in the parentheses differs between formats, so the text around it is compared and
    // the reason itself is left open.
    EXPECT_TRUE(r.out.starts_with("pkunzip -o in/d.arc out\nin/d.arc is incomplete or damaged ("))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(") and was modified within the last minute, left for later\n"))
        << r.out;
    EXPECT_EQ(r.err, "");
    // The name is unchanged, without .bad, so a later run will find the archive again.
    EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{"d.arc"});
    EXPECT_EQ(read_file(root_ / "in/d.arc"), bytes);
    EXPECT_EQ(tree(root_ / "out"), std::set<std::string>{});
    // Unchanged for two minutes and still damaged: set aside.
    set_age(root_ / "in/d.arc", kSettled);
    // The same bytes, now two minutes old, are refused with status 3. The helper removes the .bad
    // copy, which lets the next case start with an empty in/.
    expect_refused(run({"in/*.arc", "out"}), "in/d.arc");
  }
  // A whole archive is taken at once, however new.
  fs::copy_file(root_ / "z.zip", root_ / "in/d.arc");
  // The same fresh age that made the damaged archives wait: age counts only against an archive
  // that is incomplete or damaged.
  set_age(root_ / "in/d.arc", std::chrono::seconds(0));
  const Outcome r = run({"in/*.arc", "out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{});
  EXPECT_EQ(tree(root_ / "out"),
            (std::set<std::string>{"src", "src/a.bag", "src/sub", "src/sub/b.bag"}));
}

TEST_F(ArcfeedQueue, EmptyArchivesAreLeftForLater) {
  shell(root_, "tar cf empty.tar -T /dev/null && zip -q -r b.zip src");
  make_archive(root_ / "empty.cpio", Format::kCpio, {});
  // A zip without entries is just its end record: the four signature bytes and 18 zero bytes, 22
  // in all, with every count and offset 0.
  write_file(root_ / "empty.zip", std::string("PK\5\6") + std::string(18, '\0'));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no bytes (an upload just begun)", ""},
      {"zip without entries", read_file(root_ / "empty.zip")},
      {"tar of its end blocks only", read_file(root_ / "empty.tar")},
      {"cpio of its trailer only", read_file(root_ / "empty.cpio")},
  };
  // Sorts after a.arc and is ready to be unpacked, so it shows that a run which meets an empty
  // archive ends there instead of passing on to the next.
  fs::copy_file(root_ / "b.zip", root_ / "in/b.arc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(root_ / "in/a.arc", c.bytes);
    const Outcome r = run({"in/*.arc", "out"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "pkunzip -o in/a.arc out\nin/a.arc is empty, left for later\n");
    EXPECT_EQ(r.err, "");
    // Left as it is, and the next archive is not taken in this run.
    EXPECT_EQ(read_file(root_ / "in/a.arc"), c.bytes);
    EXPECT_EQ(tree(root_ / "in"), (std::set<std::string>{"a.arc", "b.arc"}));
    EXPECT_EQ(tree(root_ / "out"), std::set<std::string>{});
  }
  // Once the upload is complete, it is a delivery like any other.
  fs::copy_file(root_ / "b.zip", root_ / "in/a.arc", fs::copy_options::overwrite_existing);
  // One run takes one archive. a.arc, now filled, goes first, and b.arc is left for another run.
  EXPECT_EQ(run({"in/*.arc", "out"}).status, 0);
  EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{"b.arc"});
}

TEST_F(ArcfeedQueue, ArchiveThatChangesWhileReadIsLeftForLater) {
  // Sound, or damaged (its gzip trailer missing) and two minutes old: a
  // change while it is read says the upload goes on either way.
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    // Made anew in each round, since the archive is altered and then removed. Its size matters:
    // the run must still be reading when the extra bytes arrive.
    make_big(root_ / "in/big.tgz");
    if (damaged) {
      // The last eight bytes of a gzip file are its checksum and length, so the data still unpacks
      // and the damage shows at the very end.
      fs::resize_file(root_ / "in/big.tgz", fs::file_size(root_ / "in/big.tgz") - 8);
      // At this age a damaged archive would normally be renamed and give status 3. Getting status
      // 5 instead shows that the change during the read weighs more.
      set_age(root_ / "in/big.tgz", kSettled);
    }
    bool appended = false;
    testrun::Options options;
    options.cwd = root_.string();
    options.on_output = [&](const std::string& so_far, int) {
      // The pkunzip line serves as the sign that the run has chosen its archive. The flag keeps
      // later output from appending again.
      if (appended || so_far.find("pkunzip") == std::string::npos) return;
      // The stream is a temporary, closed at the end of this statement, so the bytes are in the
      // file at once and not when the test ends.
      std::ofstream(root_ / "in/big.tgz", std::ios::app) << "more of the upload";
      appended = true;
    };
    const Outcome r = testrun::run(ARCFEED_BIN, {"in/*.tgz", "out"}, options);
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_EQ(r.out,
              "pkunzip -o in/big.tgz out\nin/big.tgz changed while it was read, left for later\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{"big.tgz"});
    EXPECT_EQ(tree(root_ / "out"), std::set<std::string>{});
    fs::remove(root_ / "in/big.tgz");
  }
}

TEST_F(ArcfeedQueue, TwoEntriesOfOneNameRefuseTheArchiveWhole) {
  // Archives of the real tools: python's zipfile writes a name twice (with
  // a warning); zip's own archive gets its second name by an edit of the
  // same length; tar appends.
  shell(root_, "printf one > a.bag && printf two > x.bag && printf B > B.BAG");
  const std::string python =
      "python3 -W ignore -c \"import zipfile\nwith zipfile.ZipFile('d.arc', 'w') as z:\n"
      " z.write('a.bag')\n z.write('B.BAG')\n z.write('x.bag', 'a.bag')\n z.write('B.BAG', "
      "'./B.BAG')\"";
  struct Case {
    const char* what;
    // Each command must start without an old d.arc, because zip and tar --append add to an archive
    // that exists. Moving the result to in/ afterwards takes care of that.
    std::string command;  // writes d.arc
    const char* error;    // empty: accepted
    std::set<std::string> placed;
  } cases[] = {
      {"zip, twice the same name", python, "more than one entry named a.bag, B.BAG", {}},
      {"zip made by zip",
       "zip -q d.arc a.bag x.bag && sed -i 's/x\\.bag/a.bag/g' d.arc",
       "more than one entry named a.bag",
       {}},
      {"tar with an entry appended",
       "tar cf d.arc a.bag && tar --append -f d.arc a.bag",
       "more than one entry named a.bag",
       {}},
      {"tar.gz, ./a.bag and a.bag",
       "tar czf d.arc --hard-dereference a.bag ./a.bag",
       "more than one entry named a.bag",
       {}},
      {"names that differ in case are two files",
       "zip -q d.arc a.bag B.BAG && mv B.BAG b.bag && "
       "zip -q d.arc b.bag && mv b.bag B.BAG",
       "",
       {"a.bag", "B.BAG", "b.bag"}},
      {"a directory twice merges",
       "mkdir -p dd && tar cf d.arc dd && tar rf d.arc dd a.bag",
       "",
       {"a.bag", "dd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shell(root_, c.command + " && mv d.arc in/d.arc");
    const Outcome r = run({"in/d.arc", "out"});
    // An empty error text stands for a case that must be accepted: then the tree is compared, and
    // otherwise the one exact error line.
    if (*c.error == '\0') {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(tree(root_ / "out"), c.placed);
    } else {
      // Refused at once (it is whole), before anything is written.
      EXPECT_EQ(r.err, "arcfeed: in/d.arc: " + std::string(c.error) + "\n");
      // No age is set before this. A repeated name is not a sign of an unfinished upload, so even
      // a fresh archive is refused with status 3 and not left waiting with 5.
      expect_refused(r, "in/d.arc");
    }
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
  }
}

// ---- 2. The queue moves on ----

TEST_F(ArcfeedQueue, FailedArchivesAreRenamedAndTheNextIsTaken) {
  write_file(root_ / "in/a.zip", "PK\3\4 a damaged delivery");
  set_age(root_ / "in/a.zip", kSettled);
  // Takes the name that the failing a.zip would get. It must not be overwritten, so the new
  // failure is kept as a.zip.bad2.
  write_file(root_ / "in/a.zip.bad", "an older failure");
  shell(root_, "zip -q -r in/b.zip src && tar czf in/c.tgz -C src .");
  struct Step {
    int status;
    std::string first_line, last_line;
  } steps[] = {
      {3, "pkunzip -o in/a.zip out", "Error extracting in/a.zip, archive kept as in/a.zip.bad2"},
      {0, "pkunzip -o in/b.zip out", "del in/b.zip"},
      {0, "pkunzip -o in/c.tgz out", "del in/c.tgz"},
      {1, "in/*.* not found", "in/*.* not found"},  // the .bad ones match the wildcard, unused
  };
  // The same command four times, as a batch loop would give it. The failure of a.zip costs one
  // run; since the archive is out of the way afterwards, the next run reaches b.zip.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.first_line);
    const Outcome r = run({"in/*.*", "out"});
    EXPECT_EQ(r.status, s.status) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(s.first_line + "\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with(s.last_line + "\n")) << r.out;
  }
  // Both failures are still there after a run that reported nothing found, so files set aside are
  // passed over although the pattern matches their names.
  EXPECT_EQ(tree(root_ / "in"), (std::set<std::string>{"a.zip.bad", "a.zip.bad2"}));
  // Retrying: the archive renamed back (once it is mended) is taken again.
  shell(root_,
        "zip -q -r mended.zip src && mv mended.zip in/a.zip.bad2 && mv in/a.zip.bad2 in/a.zip");
  const Outcome r = run({"in/*.*", "out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The mended archive was taken under its own name, and the older failure beside it was left
  // alone.
  EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{"a.zip.bad"});
}

// ---- 3. One arcfeed per archive ----

TEST_F(ArcfeedQueue, LockedArchivesAreSkipped) {
  shell(root_, "zip -q -r in/a.zip src && zip -q -r in/b.zip src");
  const int held = open((root_ / "in/a.zip").c_str(), O_RDONLY);
  // flock belongs to the open file, so this descriptor plays the part of another arcfeed at work
  // on a.zip for as long as it stays open.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Outcome r = run({"in/*.zip", "out"});
  EXPECT_EQ(r.status, 0);
  // a.zip sorts first but is passed over without waiting and without an error.
  EXPECT_TRUE(r.out.starts_with("pkunzip -o in/b.zip out\n")) << r.out;
  r = run({"in/*.zip", "out"});  // the only one left is in another run's hands
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "in/*.zip not found\n");
  EXPECT_TRUE(fs::exists(root_ / "in/a.zip"));
  close(held);
}

TEST_F(ArcfeedQueue, TwoLoopsAtOnceUnpackEveryArchiveExactlyOnce) {
  constexpr int kArchives = 40;
  for (bool two_targets : {false, true}) {
    SCOPED_TRACE(two_targets ? "two targets" : "one target");
    // Counting from 100 gives names of equal length, n100.zip to n139.zip. Each archive holds one
    // bag with a number of its own, so a bag stands for its archive in the counts below.
    for (int i = 0; i < kArchives; ++i)
      make_archive(root_ / "in" / ("n" + std::to_string(100 + i) + ".zip"), Format::kZip,
                   {{"b" + std::to_string(i) + ".bag", batch(i, 5000)}});
    fs::create_directories(root_ / "out2");
    std::vector<std::string> outputs[2];
    int last_status[2] = {-1, -1};
    // Runs until a status other than 0 and keeps that status for the main thread, so a loop
    // stopped by a failure is told from one that found the queue empty. Each thread writes to its
    // own index k, so no lock is needed.
    auto loop = [&](int k) {
      const std::string target = two_targets && k == 1 ? "out2" : "out";
      for (;;) {
        const Outcome r = run({"in/*.zip", target});
        outputs[k].push_back(r.out);
        if (r.status != 0) {
          last_status[k] = r.status;
          return;
        }
      }
    };
    std::thread first(loop, 0), second(loop, 1);
    first.join();
    second.join();
    EXPECT_EQ(last_status[0], 1);
    EXPECT_EQ(last_status[1], 1);
    std::vector<std::string> all = outputs[0];
    all.insert(all.end(), outputs[1].begin(), outputs[1].end());
    std::map<std::string, int> per_bag;
    // Counted by file name without the directory: with two targets, the same bag under out and
    // under out2 must add up to 2 and not pass as two different bags.
    for (const auto& [path, count] : inflated(all)) per_bag[fs::path(path).filename()] += count;
    EXPECT_EQ(per_bag.size(), static_cast<std::size_t>(kArchives));
    for (const auto& [bag, count] : per_bag) EXPECT_EQ(count, 1) << bag;
    std::set<std::string> placed = tree(root_ / "out");
    // insert reports false for a name already present, so a bag that landed in both targets fails
    // here.
    for (const std::string& name : tree(root_ / "out2")) EXPECT_TRUE(placed.insert(name).second);
    // The trees include hidden names, so a staging directory left behind by either loop would
    // raise the number above 40.
    EXPECT_EQ(placed.size(), static_cast<std::size_t>(kArchives));
    EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{});
    fs::remove_all(root_ / "out");
    fs::remove_all(root_ / "out2");
    fs::create_directory(root_ / "out");
  }
}

// ---- 4. Interrupts and leftovers ----

TEST_F(ArcfeedQueue, SignalsRemoveTheStagingDirectoryAndKeepTheArchive) {
  // Made once for all three signals, since an interrupted run must keep it.
  make_big(root_ / "in/big.tgz");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Background b(root_, {"in/big.tgz", "out"}, root_ / "log");
    // Without this wait the signal could arrive before the program has begun to unpack, and there
    // would be nothing to clean up.
    ASSERT_TRUE(staging_has_data(b, root_ / "out")) << b.out() << b.err();
    b.send(sig);
    // One status for all three signals. A program ended by the signal itself would give 143 for
    // SIGTERM (128 + 15) and 129 for SIGHUP. For SIGINT that sum is 130 as well, so there the
    // message and the empty target make the difference.
    EXPECT_EQ(b.wait(), 130);
    EXPECT_EQ(b.err(), "arcfeed: in/big.tgz: interrupted; the archive is kept\n");
    EXPECT_EQ(tree(root_ / "out"), std::set<std::string>{});
    EXPECT_TRUE(fs::exists(root_ / "in/big.tgz"));
  }
}

TEST_F(ArcfeedQueue, FileSizeLimitIsAFullDisk) {
  // Random bytes do not shrink, and a million of them are ten times the limit of 100,000 set
  // below, so the limit is met while big.bag is written.
  shell(root_, "head -c 1000000 /dev/urandom > src/big.bag && zip -q -r in/n.zip src");
  Background b(root_, {"in/n.zip", "out"}, root_ / "log", 100000);
  EXPECT_EQ(b.wait(), 3);  // not ended by SIGXFSZ
  // Puts the background run into the form that expect_kept takes. The status is the one just
  // checked.
  const Outcome r{3, b.out(), b.err()};
  expect_kept(r, "in/n.zip", "out");
  // The system's text for EFBIG, the error that write returns at the limit once SIGXFSZ is
  // ignored.
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(tree(root_ / "out"), std::set<std::string>{});
}

TEST_F(ArcfeedQueue, LeftoversOfKilledRunsAreRemovedByTheNextRun) {
  make_big(root_ / "in/big.tgz");
  {
    Background b(root_, {"in/big.tgz", "out"}, root_ / "log");
    ASSERT_TRUE(staging_has_data(b, root_ / "out"));
    // SIGKILL cannot be caught, so the program has no chance to tidy up and its staging directory
    // stays. The block ends the Background object before the directory is looked at.
    b.send(SIGKILL);
    EXPECT_EQ(b.wait(), 128 + SIGKILL);
  }
  const std::vector<fs::path> left = staging_dirs(root_ / "out");
  ASSERT_EQ(left.size(), 1u);  // at most one: the run's own
  // One that a running arcfeed holds is not touched.
  fs::create_directory(root_ / "out/.arcfeed-inuse");
  const int held = open((root_ / "out/.arcfeed-inuse").c_str(), O_RDONLY | O_DIRECTORY);
  // A lock on the directory marks it as belonging to a live run. The killed run's lock went with
  // its process, which is how the next run can tell the two apart.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  const Outcome r = run({"in/big.tgz", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The removal is reported before the archive is named, so the cleaning comes first, and the one
  // line names the leftover alone.
  EXPECT_TRUE(r.out.starts_with("Removed out/" + left[0].filename().string() +
                                ", left by an interrupted run\npkunzip -o in/big.tgz out\n"))
      << r.out;
  EXPECT_EQ(tree(root_ / "out"),
            (std::set<std::string>{".arcfeed-inuse", "z1.bag", "z2.bag", "z3.bag"}));
  close(held);
}

// ---- 5. All or nothing in the moves ----

TEST_F(ArcfeedQueue, NoInodeForADirectoryPutsBackWhatWasMoved) {
  if (!is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // The archive lies outside the tmpfs and so uses none of its scarce inodes.
  make_archive(root_ / "in/n.zip", Format::kZip, {{"a.bag", batch(1)}, {"d/b.bag", batch(2)}});
  bool failed_in_moves = false;
  // Each round allows one inode more, so the run fails a little later each time, first while
  // unpacking and then while moving, until one round has enough and succeeds. The mount is new in
  // every round, because fsys is unmounted at the end of the loop body.
  for (int inodes = 3; inodes < 20; ++inodes) {
    SCOPED_TRACE(std::to_string(inodes) + " inodes");
    Tmpfs fsys(root_ / "fs", "size=1m,nr_inodes=" + std::to_string(inodes));
    if (!fsys.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(root_ / "fs/a.bag", "old contents");
    const Outcome r = run({"in/n.zip", "fs"});
    if (r.status == 0) {
      EXPECT_EQ(tree(root_ / "fs"), (std::set<std::string>{"a.bag", "d", "d/b.bag"}));
      EXPECT_EQ(read_file(root_ / "fs/a.bag"), batch(1));
      break;
    }
    expect_kept(r, "in/n.zip", "fs");
    EXPECT_NE(r.err.find("No space left"), std::string::npos) << r.err;
    // Remembers whether a round failed in the moves. Without the check after the loop, the test
    // could pass with failures in the unpacking alone and miss the step it is about.
    failed_in_moves |= r.err.find("moving into place") != std::string::npos;
    EXPECT_EQ(tree(root_ / "fs"), std::set<std::string>{"a.bag"});
    // The old file must be back with its old contents even if the new a.bag had already taken its
    // place.
    EXPECT_EQ(read_file(root_ / "fs/a.bag"), "old contents");
  }
  EXPECT_TRUE(failed_in_moves);
}

TEST_F(ArcfeedQueue, PathsOverTheSystemLimitMoveNothing) {
  // The names fit below the target, but not below its staging directory;
  // or not even below the target.
  const std::size_t base = std::string("out/").size();  // run in root_
  const long path_max = pathconf(root_.c_str(), _PC_PATH_MAX);
  ASSERT_GT(path_max, 0);
  // With a limit of 4096 the lengths are 4084 and 4192. The first makes a path of 4088 bytes below
  // out/, which fits, but the prefix .arcfeed- alone adds nine more and breaks the limit. The
  // second makes 4196 and is too long in either place.
  for (std::size_t length : {static_cast<std::size_t>(path_max) - 8 - base,
                             static_cast<std::size_t>(path_max) + 100 - base}) {
    SCOPED_TRACE(length);
    std::string name;
    while (name.size() + 200 < length) name += std::string(199, 'd') + "/";
    // Fills up to the exact length. For 4084 the loop above adds twenty directories of 200 bytes
    // with their slashes, and 84 letters remain, so no single part exceeds the usual limit of 255.
    name += std::string(length - name.size(), 'f');
    make_archive(root_ / "in/long.tar", Format::kTar, {{"a.bag", batch(1)}, {name, batch(2)}});
    const Outcome r = run({"in/long.tar", "out"});
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
    expect_refused(r, "in/long.tar");
    EXPECT_TRUE(staging_dirs(root_ / "out").empty());
  }
}

TEST_F(ArcfeedQueue, ReadOnlyEntriesInTheTargetMoveNothing) {
  struct Case {
    const char* what;
    // The path handed to Undeletable. For an ordinary user that takes the write permission from
    // the parent directory; as root it sets the immutable flag on the path itself.
    const char* locked;  // made read-only (immutable, as root)
    bool needs_root;
  } cases[] = {
      {"a directory the archive writes into", "out/sub", false},
      {"a file the archive replaces, after another was placed", "out/b.bag", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replacing a file by a rename depends on the permissions of its directory and not on its own,
    // so only the immutable flag can protect b.bag alone. The case is passed over with a note, so
    // that the rest of the test still counts.
    if (c.needs_root && !is_root()) {
      std::cout << "skipped without root: " << c.what << "\n";
      continue;
    }
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out/sub");
    write_file(root_ / "out/a.bag", "old a");
    write_file(root_ / "out/b.bag", "old b");
    const std::set<std::string> before = tree(root_ / "out");
    // a.bag comes before the locked b.bag, so it may already be in place when the failure comes,
    // and "old a" below shows that it was put back.
    make_archive(root_ / "in/n.zip", Format::kZip,
                 {{"a.bag", batch(1)}, {"b.bag", batch(2)}, {"sub/c.bag", batch(3)}});
    Outcome r;
    {
      // The inner block lifts the protection before the next round, whose remove_all would
      // otherwise fail.
      Undeletable guard(root_ / c.locked);
      if (!guard.active()) GTEST_SKIP() << "cannot make " << c.locked << " read-only here";
      r = run({"in/n.zip", "out"});
    }
    expect_kept(r, "in/n.zip", "out");
    EXPECT_EQ(tree(root_ / "out"), before);
    EXPECT_EQ(read_file(root_ / "out/a.bag"), "old a");
    EXPECT_EQ(read_file(root_ / "out/b.bag"), "old b");
  }
}

// ---- 6. Valid zips ----

TEST_F(ArcfeedQueue, ZipsOfEveryLayoutUnpack) {
  // The same text that seq 1 3000 prints, built here so that the comparison does not rest on the
  // tool that made the archive.
  const std::string numbers = [] {
    std::string s;
    for (int i = 1; i <= 3000; ++i) s += std::to_string(i) + "\n";
    return s;
  }();
  // zip reads from standard input here and calls the entry "-", since it has no file name to use.
  // The second archive is stored without compression (-0), with paths relative to src.
  shell(root_, "seq 1 3000 | zip -q - - > stdin.zip && (cd src && zip -q -0 -r ../stored.zip .)");
  shell(root_,
        "python3 -c \"import zipfile\nwith zipfile.ZipFile('lzma.zip', 'w', zipfile.ZIP_LZMA) as "
        "z: z.write('src/a.bag', 'a.bag')\"");
  // Text in front shifts the whole zip, so the offsets in its directory no longer count from the
  // start of the file.
  const std::string front = "From: the feed\r\nContent-Type: application/zip\r\n\r\n";
  struct Case {
    std::string what, bytes;
    std::set<std::string> names;
  } cases[] = {
      {"zip64 end record beside a classic one (standard input)",
       read_file(root_ / "stdin.zip"),
       {"-"}},
      {"a mail header in front, stored",
       front + read_file(root_ / "stored.zip"),
       {"a.bag", "sub", "sub/b.bag"}},
      {"a self-extractor in front, imploded",
       std::string(5000, 'M') + read_file(fs::path(ARCFEED_TEST_DATA) / "Zip.implode.zip"),
       {"EXE", "EXE/TEST.EXE", "JPG", "JPG/TEST.JPG", "\xe2\xa5\xe1\xe2.txt"}},
      {"LZMA, which libarchive decodes", read_file(root_ / "lzma.zip"), {"a.bag"}},
      {"data after it",
       read_file(root_ / "stored.zip") + "\r\n-- \r\nsent by the feed\r\n",
       {"a.bag", "sub", "sub/b.bag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    write_file(root_ / "in/n.zip", c.bytes);
    const Outcome r = run({"in/n.zip", "out"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tree(root_ / "out"), c.names);
    // The cases hold different files, so each is checked by the contents it is known to have; the
    // tree above covers the names of all.
    if (c.names.count("-") != 0) {
      EXPECT_EQ(read_file(root_ / "out/-"), numbers);
    }
    if (c.names.count("a.bag") != 0) {
      EXPECT_EQ(read_file(root_ / "out/a.bag"), batch(1, 3000));
    }
  }
}

// ---- 7. Formats and sizes ----

TEST_F(ArcfeedQueue, DeliveryFormatsAreTakenAndOthersRefused) {
  struct Case {
    const char* what;
    // The result is called d.arc whatever it holds, so the name gives no hint and the format has
    // to be recognised from the contents.
    std::string command;  // writes d.arc from src/; empty: made by libarchive
    Format format;
    bool accepted;
  } cases[] = {
      {"zip", "cd src && zip -q -r ../d.arc .", Format::kZip, true},
      {"tar", "tar cf d.arc -C src .", Format::kTar, true},
      {"tar.gz", "tar czf d.arc -C src .", Format::kTar, true},
      {"tar.bz2", "tar cjf d.arc -C src .", Format::kTar, true},
      {"tar.xz", "tar cJf d.arc -C src .", Format::kTar, true},
      {"tar.Z", "tar cf - -C src . | compress -c > d.arc", Format::kTar, true},
      {"cpio", "", Format::kCpio, true},
      {"cpio.xz", "", Format::kCpioXz, true},
      {"7-Zip", "", Format::kSevenZip, true},
      {"mtree (a text that declares a 50 GB file)",
       "printf '#mtree\\nbig.bag type=file size=50000000000\\n' > d.arc", Format::kTar, false},
      {"a bag in gzip alone", "gzip -c src/a.bag > d.arc", Format::kTar, false},
      {"plain text", "cp src/a.bag d.arc", Format::kTar, false},
      {"iso9660", "", Format::kIso9660, false},
      {"shar", "", Format::kShar, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.command.empty() && c.accepted) {
      // Holds the same tree as src/, so that expect_src_unpacked fits the archives of libarchive
      // as well as those of the tools.
      make_archive(root_ / "d.arc", c.format,
                   {{"a.bag", batch(1, 3000)}, {"sub/", "", Kind::kDir}, {"sub/b.bag", batch(2)}});
    } else if (c.command.empty()) {
      make_archive(root_ / "d.arc", c.format, {{"a.bag", batch(1, 3000)}});
    } else {
      shell(root_, c.command);
    }
    fs::rename(root_ / "d.arc", root_ / "in/d.arc");
    set_age(root_ / "in/d.arc", kSettled);  // what is not recognised may be an upload
    const Outcome r = run({"in/d.arc", "out"});
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      expect_src_unpacked(root_ / "out");
      fs::remove_all(root_ / "out");
      fs::create_directory(root_ / "out");
    } else {
      expect_refused(r, "in/d.arc");
    }
  }
}

TEST_F(ArcfeedQueue, SizeLimits) {
  shell(root_, "tar czf in/n.tgz -C src .");  // 3200 bytes of files
  // 3K is below the 3200 bytes of files whether K means 1000 or 1024, and 4k is above them. The
  // two runs also cover both spellings of the option and both cases of the letter.
  Outcome r = run({"--max-size", "3K", "in/n.tgz", "out"});
  EXPECT_NE(r.err.find("--max-size"), std::string::npos) << r.err;
  expect_refused(r, "in/n.tgz");
  // Made again because the refused one was renamed and then removed by expect_refused.
  shell(root_, "tar czf in/n.tgz -C src .");
  r = run({"--max-size=4k", "in/n.tgz", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_src_unpacked(root_ / "out");

  // An entry that writes more than it declares: a deflated zip whose sizes
  // say 1,000 bytes for 100,000.
  shell(root_, "head -c 100000 /dev/zero > zeros.bag && zip -q bomb.zip zeros.bag");
  std::string bomb = read_file(root_ / "bomb.zip");
  // The uncompressed size stands 22 bytes into a local file header and 24 bytes into a central
  // directory header. Both are changed, so the two records agree with each other and the data
  // alone contradicts them.
  for (std::size_t at : {bomb.find("PK\3\4") + 22, bomb.find("PK\1\2") + 24}) {
    // The field is four bytes, lowest first: 1000 is 0x03e8, so it becomes e8 03 00 00.
    bomb[at] = static_cast<char>(1000 & 0xff);
    bomb[at + 1] = static_cast<char>(1000 >> 8);
    bomb[at + 2] = bomb[at + 3] = 0;
  }
  fs::remove_all(root_ / "out");
  fs::create_directory(root_ / "out");
  write_file(root_ / "in/bomb.zip", bomb);
  set_age(root_ / "in/bomb.zip", kSettled);
  r = run({"in/bomb.zip", "out"});
  EXPECT_NE(r.err.find("more data than"), std::string::npos) << r.err;
  expect_refused(r, "in/bomb.zip");
}

TEST_F(ArcfeedQueue, NoRoomInTheTargetKeepsTheArchive) {
  if (!is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Tmpfs fsys(root_ / "fs", "size=1m");
  if (!fsys.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Two million zeros pack into a few kilobytes, so the archive is small and it is the unpacked
  // size that exceeds the 1 MB of the tmpfs.
  shell(root_, "head -c 2000000 /dev/zero > src/zeros.bag && tar czf in/n.tgz -C src .");
  const Outcome r = run({"in/n.tgz", "fs"});
  expect_kept(r, "in/n.tgz", "fs");
  EXPECT_NE(r.err.find("not enough free space in fs"), std::string::npos) << r.err;
  // The archive is kept under its name, since the target is to blame and not the delivery, and
  // nothing remains of the attempt.
  EXPECT_EQ(tree(root_ / "fs"), std::set<std::string>{});
}

// ---- 8. Statuses, help and version ----

TEST_F(ArcfeedQueue, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Output is compared by its beginning, because the help and usage texts go on after it; the
    // error text must match whole. Where a good option comes with a pattern that finds nothing,
    // status 1 shows that the command line was accepted.
    std::string out_start, err;
  } cases[] = {
      {{"--version"}, 0, "arcfeed 1.1.0\n", ""},
      {{"--help"}, 0, "Usage: arcfeed [--max-size SIZE] FROMSKEL TODIR\n", ""},
      {{"in/*.zip", "missing"},
       2,
       "Error, to directory missing does not exist\n",
       "arcfeed: missing: no such directory\n"},
      {{"in/*.zip", "out"}, 1, "in/*.zip not found\n", ""},
      {{"--max-size", "0", "in/*.zip", "out"},
       2,
       "Usage: ARCFEED fromskel todir\n",
       "arcfeed: invalid size '0' for --max-size; try 'arcfeed --help'\n"},
      {{"--max-size", "5KB", "in/*.zip", "out"},
       2,
       "Usage: ARCFEED fromskel todir\n",
       "arcfeed: invalid size '5KB' for --max-size; try 'arcfeed --help'\n"},
      {{"--max-size=1T", "in/*.zip", "out"},
       2,
       "Usage: ARCFEED fromskel todir\n",
       "arcfeed: invalid size '1T' for --max-size; try 'arcfeed --help'\n"},
      {{"in/*.zip", "out", "--max-size"},
       2,
       "Usage: ARCFEED fromskel todir\n",
       "arcfeed: option '--max-size' needs a SIZE; try 'arcfeed --help'\n"},
      {{"--quiet", "in/*.zip", "out"},
       2,
       "Usage: ARCFEED fromskel todir\n",
       "arcfeed: unknown option '--quiet'; try 'arcfeed --help'\n"},
      {{"--max-size", "1G", "--", "in/*.zip", "out"}, 1, "in/*.zip not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
