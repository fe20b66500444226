/*
 * Checks how tunnel records, keys and their directories are laid out, read, written, listed and
 * migrated under HOME, using real files in a temporary directory. The fixture points HOME at that
 * directory before a test runs and restores it afterwards; the lookups under test then create
 * directories below it, and the tests compare the disk with paths they build by hand. HOME and the
 * umask belong to the whole process, so these tests cannot share a process with others running at
 * the same time. The legacy tests start from an older single-record layout and let a listing
 * migrate it. The last test runs a writer thread against a reader to show that torn files are not
 * taken for records.
 */
#include "host/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/fileio.h"
#include "support/process.h"

namespace embrix {
namespace {

namespace fs = std::filesystem;

// A missing file gives the same empty string as an empty one, so tests that care about the
// difference also check existence.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content, and the stream closes on return so the next read sees the bytes. A
// failed open goes unnoticed here: the parent directory must already exist.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so the result
// compares directly with values such as 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reduces results of different value types to one type, so that the lookups in
// EveryLookupNeedsHome fit in a single table.
template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

// Directory iteration has no defined order, so the names are sorted to be comparable with a fixed
// list. A missing directory throws and so fails the test.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A private HOME for each test (the record functions read it on every call),
// with umask 022 so the requested modes are what shows on disk.
class PathsTest : public ::testing::Test {
 protected:
  // The old HOME is copied before setHome, because setenv may invalidate the pointer from getenv.
  // Under umask 022 a mode that is too wide stays visible: 0666 would show as 0644, not as the
  // wanted 0600.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    oldMask_ = ::umask(022);
    setHome(root_.string());
  }
  void TearDown() override {
    ::umask(oldMask_);
    // An unset HOME is put back as unset, which is not the same as setting it to an empty string.
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  static void setHome(const std::string& home) { ::setenv("HOME", home.c_str(), 1); }
  // Only builds the expected path and creates nothing, so a test can use it to ask whether the
  // code under test made the directory.
  fs::path data() const { return root_ / "Library" / "Application Support" / "embrix-tab"; }
  fs::path tunnels() const { return data() / "tunnels"; }

  // The fixed fingerprint matters to the legacy tests: a migrated sample must land in
  // 0123456789abcdef.json.
  static daemonState sample(std::string label) {
    return daemonState{4242,          51000,           "127.0.0.1:51000", "0123456789abcdef",
                       "example.org", std::move(label)};
  }

  // Must stay declared before root_, whose initializer calls tmp_.path(); members are initialized
  // in declaration order.
  test::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  // Empty when HOME was not set before the test, which TearDown needs to know.
  std::optional<std::string> savedHome_;
  mode_t oldMask_ = 0;
};

TEST_F(PathsTest, WrittenRecordHasTheExactLayout) {
  auto path = tunnelStatePath("0123456789abcdef");
  ASSERT_TRUE(path) << path.error().message;
  ASSERT_TRUE(writeTunnelState(*path, {-7, 1080, "127.0.0.1:1080", "0123456789abcdef", "", ""}));
  // Compares bytes, so member order, the two-space indent, the kept empty strings and the lack of
  // a final newline are all part of the format.
  EXPECT_EQ(slurp(*path),
            "{\n"
            "  \"pid\": -7,\n"
            "  \"port\": 1080,\n"
            "  \"listen\": \"127.0.0.1:1080\",\n"
            "  \"fingerprint\": \"0123456789abcdef\",\n"
            "  \"serverHost\": \"\",\n"
            "  \"label\": \"\"\n"
            "}");

  // A shorter record over a longer one leaves no tail of the old text.
  daemonState escaped{1, 2, "[::1]:2", "f", "a\"b\\c", "<x> & \n\x01\xff"};
  ASSERT_TRUE(writeTunnelState(*path, escaped));
  EXPECT_EQ(slurp(*path),
            "{\n  \"pid\": 1,\n  \"port\": 2,\n  \"listen\": \"[::1]:2\",\n"
            "  \"fingerprint\": \"f\",\n  \"serverHost\": \"a\\\"b\\\\c\",\n"
            "  \"label\": \"\\u003cx\\u003e \\u0026 \\n\\u0001\\ufffd\"\n}");
  auto back = readTunnelState(*path);
  ASSERT_TRUE(back && *back);
  escaped.Label = "<x> & \n\x01\xef\xbf\xbd";  // the invalid byte comes back as U+FFFD
  EXPECT_EQ(**back, escaped);
}

TEST_F(PathsTest, UnknownMemberIsReadAndDroppedOnRewrite) {
  auto path = tunnelStatePath("f");
  ASSERT_TRUE(path);
  // The two raw literals join into one JSON object whose unknown member holds a nested array and
  // object, so the reader has to skip a whole value and not just one token.
  spit(*path, R"({"pid":1,"port":2,"listen":"l","fingerprint":"f","serverHost":"s","label":"x",)"
              R"("extra":[1,{"a":null}]})");
  auto read = readTunnelState(*path);
  ASSERT_TRUE(read && *read) << (read ? "no record" : read.error().message);
  EXPECT_EQ(**read, (daemonState{1, 2, "l", "f", "s", "x"}));
  ASSERT_TRUE(writeTunnelState(*path, **read));
  EXPECT_EQ(slurp(*path).find("extra"), std::string::npos);
  // Dropping the unknown member must not disturb the six known fields.
  EXPECT_EQ(readTunnelState(*path)->value(), **read);
}

TEST_F(PathsTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<daemonState> want;  // nullopt: unreadable
  };
  // What a null file or an empty object reads as: a record that is present with default fields,
  // not an absent one.
  const daemonState zero{};
  // Names are folded before duplicates are resolved, so pid 1 followed by PID 3 gives 3, and a
  // later null resets 7 to 0. Integers are judged by their spelling as well as their value: 1.0
  // and 1e3 are refused although both are whole numbers. The 64-bit limits are accepted, while
  // 9223372036854775808, one above the maximum, is an error and does not wrap.
  const std::vector<Case> cases = {
      {"case-folded names",
       R"({"PID":1,"Port":2,"LISTEN":"l","FingerPrint":"f","serverhost":"s","LABEL":"x"})",
       daemonState{1, 2, "l", "f", "s", "x"}},
      {"simple folding beyond ASCII (long s)", "{\"serverHo\xc5\xbft\":\"s\"}",
       daemonState{0, 0, "", "", "s", ""}},
      {"later duplicate wins", R"({"pid":1,"label":"a","PID":3,"label":"b"})",
       daemonState{3, 0, "", "", "", "b"}},
      {"null members leave fields empty", R"({"pid":null,"label":null,"listen":"l"})",
       daemonState{0, 0, "l", "", "", ""}},
      {"a later null wins too", R"({"pid":7,"label":"x","Pid":null,"LABEL":null})", zero},
      {"null file", " null\n", zero},
      {"empty object", "{}", zero},
      {"64-bit extremes", R"({"pid":-9223372036854775808,"port":9223372036854775807})",
       daemonState{INT64_MIN, INT64_MAX, "", "", "", ""}},
      {"negative and zero values are not checked here", R"({"pid":-1,"port":0})",
       daemonState{-1, 0, "", "", "", ""}},
      {"pid as a string of digits", R"({"pid":"123"})", std::nullopt},
      {"port with a fraction", R"({"port":1.5})", std::nullopt},
      {"port with a zero fraction", R"({"port":1.0})", std::nullopt},
      {"port with an exponent", R"({"port":1e3})", std::nullopt},
      {"pid beyond 64 bits", R"({"pid":9223372036854775808})", std::nullopt},
      {"pid below 64 bits", R"({"pid":-9223372036854775809})", std::nullopt},
      {"pid as a boolean", R"({"pid":true})", std::nullopt},
      {"label as a number", R"({"label":5})", std::nullopt},
      {"listen as an object", R"({"listen":{}})", std::nullopt},
      {"top-level array", "[]", std::nullopt},
      {"top-level string", R"("x")", std::nullopt},
      {"top-level number", "5", std::nullopt},
      {"top-level boolean", "true", std::nullopt},
      {"truncated", R"({"pid":1,"po)", std::nullopt},
      {"only an opening brace", "{", std::nullopt},
      {"empty file", "", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
  };
  // The lookup also creates the tunnels directory, without which spit could not open the file.
  auto path = tunnelStatePath("case");
  ASSERT_TRUE(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(*path, c.text);
    auto got = readTunnelState(*path);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      // Tells a record full of defaults from the empty optional that stands for a missing file.
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(got) << "read as a record";
      // The wording of parse errors is left open here; there just has to be some text.
      EXPECT_FALSE(got.error().message.empty());
    }
  }
}

TEST_F(PathsTest, ReadOutcomesForMissingAndUnreadableFiles) {
  auto dir = tunnelDir();
  ASSERT_TRUE(dir);

  // A missing file is a success without a record, so a caller can tell it from a file that exists
  // but cannot be read.
  auto missing = readTunnelState(*dir + "/absent.json");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  fs::create_directory(*dir + "/x.json");
  auto isDir = readTunnelState(*dir + "/x.json");
  ASSERT_FALSE(isDir);
  // The text names read, not open: POSIX lets a directory be opened for reading, and it is reading
  // it that fails.
  EXPECT_EQ(isDir.error().message, "read " + *dir + "/x.json: is a directory");

  // Writing does not create parent directories; that is left to the path lookups.
  auto noDir = writeTunnelState(*dir + "/gone/r.json", sample("x"));
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message, "open " + *dir + "/gone/r.json: no such file or directory");
}

// Only regular files hold records: a FIFO would block the reader (and every
// status) until a writer came, and a link to a device or a huge file would
// fill memory. Each is an unreadable record, skipped by listing.
TEST_F(PathsTest, OnlyBoundedRegularFilesAreRead) {
  auto dir = tunnelDir();
  ASSERT_TRUE(dir);
  fs::path t = *dir;
  ASSERT_EQ(::mkfifo((t / "fifo.json").c_str(), 0600), 0);
  // A link is refused whatever it points to. The expected text is that of ELOOP, which open
  // reports when told not to follow a link in the last path component.
  fs::create_symlink("/dev/zero", t / "zero.json");
  fs::create_symlink("/dev/null", t / "null.json");
  // The link's target is a valid regular record, so link.json can be refused just for being a
  // link. The .txt ending keeps the target itself out of the listing.
  spit(t / "real.txt", encodeTunnelState(sample("linked")));
  fs::create_symlink(t / "real.txt", t / "link.json");
  // The label alone is 71680 bytes. The text goes through spit because writeTunnelState refuses a
  // record of this size, as checked below.
  spit(t / "huge.json", encodeTunnelState(sample(std::string(70 * 1024, 'x'))));
  spit(t / "ok.json", encodeTunnelState(sample("ok")));

  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"fifo.json", "open " + (t / "fifo.json").string() + ": not a regular file"},
      {"zero.json", "open " + (t / "zero.json").string() + ": too many levels of symbolic links"},
      {"null.json", "open " + (t / "null.json").string() + ": too many levels of symbolic links"},
      {"link.json", "open " + (t / "link.json").string() + ": too many levels of symbolic links"},
      {"huge.json", "read " + (t / "huge.json").string() + ": file too large"},
  };
  for (const auto& c : cases) {
    auto got = readTunnelState(t / c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error);
  }
  auto list = listTunnelStates();
  ASSERT_TRUE(list) << list.error().message;
  // The five bad entries neither fail the listing nor appear in it.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Label, "ok");

  // What cannot be read back is not written either.
  auto tooLarge = writeTunnelState(t / "big.json", sample(std::string(70 * 1024, 'x')));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message, "write " + (t / "big.json").string() + ": file too large");
  // The size has to be checked before the file is opened for writing, or an empty big.json would
  // be left behind.
  EXPECT_FALSE(fs::exists(t / "big.json"));
}

TEST_F(PathsTest, ReadWithoutPermissionIsAnError) {
  auto dir = tunnelDir();
  ASSERT_TRUE(dir);
  // Root may open a file of mode 000, so the expected error would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  spit(*dir + "/locked.json", encodeTunnelState(sample("x")));
  // The temporary directory can still be cleaned up, since deleting a file needs permission on its
  // directory and not on the file.
  fs::permissions(*dir + "/locked.json", fs::perms::none);
  auto locked = readTunnelState(*dir + "/locked.json");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "open " + *dir + "/locked.json: permission denied");
}

TEST_F(PathsTest, RemoveIgnoresEveryFailure) {
  auto path = tunnelStatePath("r");
  ASSERT_TRUE(path && writeTunnelState(*path, sample("x")));
  removeTunnelState(*path);
  EXPECT_FALSE(fs::exists(*path));
  removeTunnelState(*path);  // already gone
  removeTunnelState("");     // must not touch anything (e.g. the working directory)
  // The directory is empty on purpose: std::remove and fs::remove delete empty directories, so
  // using either without a check would fail here.
  fs::create_directory(*path);
  removeTunnelState(*path);  // a directory is not removed as a file
  EXPECT_TRUE(fs::is_directory(*path));
}

TEST_F(PathsTest, ListingSkipsWhatIsNotARecordAndSortsByName) {
  auto dir = tunnelDir();
  ASSERT_TRUE(dir);
  fs::path t = *dir;
  fs::create_directory(t / "x.json");
  // A valid record one level down, to show that the listing does not descend into directories.
  spit(t / "x.json" / "inner.json", encodeTunnelState(sample("inner")));
  spit(t / "notes.txt", encodeTunnelState(sample("notes")));
  spit(t / "c.json", "{");
  spit(t / "d.json", R"({"pid":"1"})");
  // Written before a.json, so a listing in creation order would not pass.
  spit(t / "b.json", encodeTunnelState(sample("b")));
  spit(t / "a.json", encodeTunnelState(sample("a")));
  // The name is nothing but the suffix. fs::path sees no extension in it, so the listing has to
  // compare the end of the name instead.
  spit(t / ".json", encodeTunnelState(sample("dot")));
  spit(t / "a.json.bak", encodeTunnelState(sample("bak")));

  auto list = listTunnelStates();
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> labels;
  for (const auto& s : *list) labels.push_back(s.Label);
  // The order is that of the file names, not the labels: '.' sorts before 'a', which puts "dot"
  // first.
  EXPECT_EQ(labels, (std::vector<std::string>{"dot", "a", "b"}));
}

TEST_F(PathsTest, ListingRecreatesMissingDirectories) {
  auto list = listTunnelStates();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(fs::is_directory(tunnels()));
  EXPECT_FALSE(fs::exists(data() / "keys"));  // only a start needs it

  // The second listing must build the tree again, so the code may not remember that the
  // directories once existed.
  fs::remove_all(root_ / "Library");
  ASSERT_TRUE(listTunnelStates());
  EXPECT_TRUE(fs::is_directory(tunnels()));
}

TEST_F(PathsTest, BlockedDirectoriesFailWithThePlatformError) {
  // Creates the data directory but not tunnels, leaving that name free for the plain file.
  ASSERT_TRUE(dataDir());
  spit(tunnels(), "not a directory");
  auto list = listTunnelStates();
  ASSERT_FALSE(list);
  // Plain mkdir reports EEXIST for a file in the way, but the expected text is that of ENOTDIR,
  // which says what is wrong with the path.
  EXPECT_EQ(list.error().message, "mkdir " + tunnels().string() + ": not a directory");
  EXPECT_FALSE(tunnelStatePath("abc"));

  spit(data() / "keys", "");
  auto key = keyPathFor("abc");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "mkdir " + (data() / "keys").string() + ": not a directory");

  // A file in place of a parent of the data directory.
  fs::remove_all(root_ / "Library");
  spit(root_ / "Library", "");
  auto d = dataDir();
  ASSERT_FALSE(d);
  // The message names the component that blocks, not the full data directory that was asked for.
  EXPECT_EQ(d.error().message, "mkdir " + (root_ / "Library").string() + ": not a directory");
}

TEST_F(PathsTest, DataDirectoryIsCleanedLexicallyAndFollowsLinks) {
  const std::string want = data().string();
  for (const std::string& home :
       {root_.string() + "/", root_.string() + "//./", root_.string() + "/nowhere/.."}) {
    SCOPED_TRACE(home);
    setHome(home);
    auto d = dataDir();
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(*d, want);
  }
  // The path root/nowhere/.. is reduced to root as text. Resolved by the system it would fail, and
  // created piece by piece it would leave this directory behind.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  // A symbolic link to a directory is accepted as it is.
  setHome(root_.string());
  fs::create_directory(root_ / "elsewhere");
  // Clears the name for the link; remove_all does not mind if nothing is there.
  fs::remove_all(tunnels());
  fs::create_directory_symlink(root_ / "elsewhere", tunnels());
  auto path = tunnelStatePath("abc");
  ASSERT_TRUE(path) << path.error().message;
  ASSERT_TRUE(writeTunnelState(*path, sample("via link")));
  // Links are refused for the record file itself but followed for the directory above it.
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "abc.json"));
}

// White space, including Unicode white space, is trimmed at both ends and kept inside, and what is
// left empty becomes "unknown". Blank fingerprints therefore share one file name.
TEST_F(PathsTest, FingerprintsBecomeFileNames) {
  struct Case {
    const char* fingerprint;
    const char* stem;
  };
  // The literals are split before abc because a hex escape takes every hex digit that follows:
  // \xa0abc would be a single escape. The name "..." is allowed, as just "." and ".." have a
  // special meaning to the file system.
  const Case cases[] = {
      {"0123456789abcdef", "0123456789abcdef"},
      {" abc ", "abc"},
      {"\t\xc2\xa0"
       "abc\xe2\x80\xa8\xe3\x80\x80",
       "abc"},  // NBSP, U+2028, U+3000
      {"a b", "a b"},
      {"", "unknown"},
      {" \n\t ", "unknown"},
      {"\xe2\x80\x83", "unknown"},  // EM SPACE
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},  // ZERO WIDTH SPACE is not white space
      {"...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    EXPECT_EQ(sanitizeFP(c.fingerprint), c.stem);
    auto record = tunnelStatePath(c.fingerprint);
    auto key = keyPathFor(c.fingerprint);
    ASSERT_TRUE(record && key);
    EXPECT_EQ(*record, (tunnels() / (std::string(c.stem) + ".json")).string());
    EXPECT_EQ(*key, (data() / "keys" / (std::string(c.stem) + ".key")).string());
  }
  // Lookups never create the files themselves.
  EXPECT_TRUE(entriesOf(tunnels()).empty());
  EXPECT_TRUE(entriesOf(data() / "keys").empty());
}

TEST_F(PathsTest, FingerprintsThatLeaveTheirDirectoryFail) {
  // Both directories are created first so that entriesOf can list them after the failed lookups.
  ASSERT_TRUE(tunnelDir() && keyDir());
  // This is where "../x" would lead from the tunnels directory, so an escape would hit an existing
  // file.
  spit(data() / "x.json", "bystander");
  // " .. " shows that the check comes after trimming. The NUL case needs its explicit length,
  // since a C string would end at "a" and name a different file.
  const std::string_view bad[] = {
      "a/b", ".", "..", "../x", " .. ", "/", std::string_view("a\0b", 3)};
  for (auto fp : bad) {
    SCOPED_TRACE(std::string(fp));
    auto record = tunnelStatePath(fp);
    auto key = keyPathFor(fp);
    ASSERT_FALSE(record);
    ASSERT_FALSE(key);
    EXPECT_NE(record.error().message.find("invalid fingerprint"), std::string::npos)
        << record.error().message;
  }
  // One input is compared in full to fix the quoting; the loop looks just for the common part.
  EXPECT_EQ(tunnelStatePath("../x").error().message, "invalid fingerprint \"../x\"");
  EXPECT_TRUE(entriesOf(tunnels()).empty());
  EXPECT_TRUE(entriesOf(data() / "keys").empty());
  EXPECT_EQ(entriesOf(data()), (std::vector<std::string>{"keys", "tunnels", "x.json"}));
  EXPECT_EQ(slurp(data() / "x.json"), "bystander");
}

TEST_F(PathsTest, EveryLookupNeedsHome) {
  const std::vector<std::pair<const char*, std::function<std::optional<Error>()>>> lookups = {
      {"dataDir", [] { return errorOf(dataDir()); }},
      {"tunnelDir", [] { return errorOf(tunnelDir()); }},
      {"keyDir", [] { return errorOf(keyDir()); }},
      {"tunnelStatePath", [] { return errorOf(tunnelStatePath("abc")); }},
      {"keyPathFor", [] { return errorOf(keyPathFor("abc")); }},
      {"legacyStatePath", [] { return errorOf(legacyStatePath()); }},
      {"legacyKeyPath", [] { return errorOf(legacyKeyPath()); }},
      {"logPath", [] { return errorOf(logPath()); }},
      {"listTunnelStates", [] { return errorOf(listTunnelStates()); }},
  };
  // An empty HOME must count as undefined, or the tree would be placed outside any home directory.
  for (bool unset : {true, false}) {
    if (unset)
      ::unsetenv("HOME");
    else
      setHome("");
    for (const auto& [name, lookup] : lookups) {
      SCOPED_TRACE(std::string(name) + (unset ? " with HOME unset" : " with HOME empty"));
      auto err = lookup();
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message, "$HOME is not defined");
    }
    migrateLegacyState();  // has nothing to report
  }
}

TEST_F(PathsTest, CreatedDirectoriesAndFilesGetPrivateModes) {
  // Neither home nor user exists yet, so the lookups have to create these levels as well, and with
  // the same private mode.
  setHome((root_ / "home" / "user").string());  // missing parents too
  auto key = keyPathFor("abc");
  auto record = tunnelStatePath("abc");
  auto log = logPath();
  ASSERT_TRUE(key && record && log);
  const fs::path home = root_ / "home" / "user";
  for (const fs::path& dir :
       {root_ / "home", home, home / "Library", home / "Library" / "Application Support",
        home / "Library" / "Application Support" / "embrix-tab", fs::path(*record).parent_path(),
        fs::path(*key).parent_path()}) {
    // With umask 022 a directory requested as 0777 would show as 0755.
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }

  ASSERT_TRUE(writeTunnelState(*record, sample("x")));
  ASSERT_TRUE(writeFileWhole(*key, "ss://transport\n"));
  EXPECT_EQ(modeOf(*record), 0600u);
  EXPECT_EQ(modeOf(*key), 0600u);
  EXPECT_EQ(readFileWhole(*key, kMaxKeyFileSize).value(), "ss://transport\n");

  // An existing file keeps its mode when it is rewritten.
  ::chmod(record->c_str(), 0644);
  ASSERT_TRUE(writeTunnelState(*record, sample("y")));
  // The mode is applied when the file is created. Swapping in a newly created file would show 0600
  // here.
  EXPECT_EQ(modeOf(*record), 0644u);
}

// ---- Legacy layout ------------------------------------------------------------

class LegacyTest : public PathsTest {
 protected:
  // The base must run first, so that dataDir works under the temporary HOME. It creates the
  // directory the legacy files are written into, while tunnels and keys do not exist yet.
  void SetUp() override {
    PathsTest::SetUp();
    ASSERT_TRUE(dataDir());
  }
  fs::path legacy() const { return data() / "state.json"; }
  fs::path legacyKey() const { return data() / "transport.key"; }
};

TEST_F(LegacyTest, RecordIsMovedAndKeyCopied) {
  const daemonState old{777, 4321, "127.0.0.1:4321", "fedcba9876543210", "h", "old tunnel"};
  spit(legacy(), encodeTunnelState(old));
  // The explicit length of 11 keeps the NUL and the 0xff after it, which shows that the key is
  // copied as bytes and not as text.
  const std::string keyBytes("ss://abc\n\0\xff", 11);
  spit(legacyKey(), keyBytes);

  // No explicit migration call is needed: listing migrates first and then reports the moved
  // record.
  auto list = listTunnelStates();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), old);
  // The new file name comes from the fingerprint inside the old record.
  EXPECT_EQ(readTunnelState(tunnels() / "fedcba9876543210.json").value(), old);
  EXPECT_FALSE(fs::exists(legacy()));
  const fs::path key = data() / "keys" / "fedcba9876543210.key";
  EXPECT_EQ(slurp(key), keyBytes);
  // The source was created by spit as 0644, so the copy must not take over its mode.
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(slurp(legacyKey()), keyBytes);
}

TEST_F(LegacyTest, RecordIsMovedWithoutAKeyFile) {
  // No legacy key is written, and its absence must not stop the record from moving.
  spit(legacy(), encodeTunnelState(sample("old")));
  migrateLegacyState();
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_TRUE(fs::exists(tunnels() / "0123456789abcdef.json"));
  EXPECT_FALSE(fs::exists(data() / "keys" / "0123456789abcdef.key"));
}

TEST_F(LegacyTest, ExistingTunnelRecordWins) {
  spit(legacy(), encodeTunnelState(sample("old")));
  spit(legacyKey(), "ss://old\n");
  ASSERT_TRUE(tunnelDir());
  const std::string current = "{\"pid\":1}";  // not even in the written layout
  // The name matches the sample's fingerprint, which is what makes the two records collide.
  spit(tunnels() / "0123456789abcdef.json", current);

  auto list = listTunnelStates();
  ASSERT_TRUE(list);
  EXPECT_FALSE(fs::exists(legacy()));
  // Comparing bytes shows that the record was neither overwritten nor encoded again.
  EXPECT_EQ(slurp(tunnels() / "0123456789abcdef.json"), current);
  // The old key is not installed for a tunnel whose newer record was kept.
  EXPECT_FALSE(fs::exists(data() / "keys" / "0123456789abcdef.key"));
  EXPECT_TRUE(fs::exists(legacyKey()));
}

TEST_F(LegacyTest, RecordsThatCannotMoveStay) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty fingerprint", encodeTunnelState({1, 2, "l", "", "s", "x"})},
      {"unparsable", "{\"pid\":1,"},
      {"not an object", "[1]"},
      {"fingerprint leaving tunnels", encodeTunnelState({1, 2, "l", "../escape", "s", "x"})},
  };
  // With a key present, copying it before the record has proved movable would create the keys
  // directory, which the loop checks for.
  spit(legacyKey(), "ss://old\n");
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    spit(legacy(), text);
    auto list = listTunnelStates();
    // A failed migration does not fail the listing, and the old file must keep its exact bytes.
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(slurp(legacy()), text);
    EXPECT_TRUE(entriesOf(tunnels()).empty());
    EXPECT_FALSE(fs::exists(data() / "keys"));
  }
  // From tunnels, "../escape" would end up here.
  EXPECT_FALSE(fs::exists(data() / "escape.json"));
}

// ---- Readers meeting a writer -------------------------------------------------

// Records are written in place without locks, so a reader can meet a file that
// is empty or half written. Each record written here is self-consistent
// (pid == port == label length, label all one letter), so a reader that took a
// torn or mixed file as good would show it.
TEST_F(PathsTest, ReadersCopeWithAConcurrentWriter) {
  // Creates the directory before the thread starts, so the writer does not fail for lack of it.
  auto path = tunnelStatePath("race");
  ASSERT_TRUE(path);
  constexpr int kIterations = 2000;
  // The writer stops at 2000 rounds or after three seconds, whichever comes first, so a slow disk
  // cannot hold up the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<bool> done{false};

  // A record of defaults has equal zeros for pid, port and label length, but fails on Listen and
  // Fingerprint, so an empty object would count as bad.
  auto consistent = [](const daemonState& s) {
    return s.PID == s.Port && s.PID == static_cast<std::int64_t>(s.Label.size()) &&
           s.Label.find_first_not_of(s.Label.empty() ? 'x' : s.Label[0]) == std::string::npos &&
           s.Listen == "127.0.0.1:" + std::to_string(s.Port) && s.Fingerprint == "race";
  };

  std::thread writer([&] {
    for (int i = 0; i < kIterations && std::chrono::steady_clock::now() < deadline; ++i) {
      // Lengths run from 1 to 700 and often drop sharply: i = 18 gives 667 and i = 19 gives 4.
      // Long records are thus overwritten by short ones, and the letter changes each round so that
      // a mix of two would show.
      const auto n = static_cast<std::int64_t>(1 + (i * 37) % 700);
      std::string label(static_cast<size_t>(n), static_cast<char>('a' + i % 26));
      (void)writeTunnelState(*path, {n, n, "127.0.0.1:" + std::to_string(n), "race", "", label});
      // Removing the file every third round lets the reader also meet a missing file.
      if (i % 3 == 0) removeTunnelState(*path);
    }
    done = true;
  });

  int records = 0, absent = 0, errors = 0, bad = 0, listFailures = 0;
  while (!done) {
    auto one = readTunnelState(*path);
    // An error is an allowed outcome here, as a half-written file does not parse. It is counted
    // but not limited, because its frequency depends on timing.
    if (!one)
      ++errors;
    else if (!*one)
      ++absent;
    else if (consistent(**one))
      ++records;
    else
      ++bad;
    if (auto all = listTunnelStates())
      for (const auto& s : *all) bad += consistent(s) ? 0 : 1;
    else
      ++listFailures;  // the writer must be joined before any assertion returns
  }
  // Destroying a thread that was not joined ends the process, so the assertions wait until after
  // this.
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(listFailures, 0);
  // Guards against a run in which the writer finished before the reader looked even once.
  EXPECT_GT(records + absent + errors, 0);
}

}  // namespace
}  // namespace embrix
