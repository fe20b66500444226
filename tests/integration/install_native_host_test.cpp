// scripts/install-native-host run for real under a temporary HOME: where each
// browser's manifest lands, what it holds, and what the script refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/json.h"
#include "support/extension_id.h"
#include "support/process.h"

namespace embrix::test {
namespace {

namespace fs = std::filesystem;

// Each test runs the script as a child process with HOME pointing at a fresh temporary directory,
// then judges it by its exit status, its output and the files left behind. The fixture puts a
// small executable under that HOME; install() passes arguments as given, while installWith() puts
// both IDs and that executable in front of them. The script decides which browsers are present by
// looking at directories below HOME, so a test makes those directories first. manifestsUnderHome()
// then lists each manifest by its path relative to HOME, so one comparison catches a missing file
// as well as a stray one, and parseManifest() turns the text into fields to compare.
constexpr const char* kChromiumId = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kFirefoxId = "tunnels@embrix.example";
constexpr const char* kManifestName = "embrix.host.json";

// A flat view of one manifest. listMember holds the name of the array member and list its items,
// so the same struct serves Chromium manifests (allowed_origins) and Firefox ones
// (allowed_extensions).
struct Manifest {
  std::string name, description, path, type, listMember;
  std::vector<std::string> list;
  std::vector<std::string> members;
};

// Reads a manifest strictly: any escape slip in the script fails the parse.
Manifest parseManifest(const std::string& text) {
  auto value = json::parse(text);
  // The error is read only when parsing failed, because error() may not be called on a result that
  // holds a value.
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message) << "\n" << text;
  Manifest m;
  // Bad text yields an empty Manifest instead of ending the test here. A value that parses but is
  // no object is not reported at this point; it shows when the caller compares the empty fields.
  if (!value || !value->isObject()) return m;
  for (const auto& [name, v] : value->object) {
    m.members.push_back(name);
    if (v.isString()) {
      if (name == "name") m.name = v.text;
      if (name == "description") m.description = v.text;
      if (name == "path") m.path = v.text;
      if (name == "type") m.type = v.text;
    } else if (v.kind == json::Value::Kind::array) {
      // A manifest with two arrays would keep the last name but the items of both, so comparing
      // list also shows an unexpected second array.
      m.listMember = name;
      for (const auto& item : v.array) m.list.push_back(item.text);
    }
  }
  return m;
}

// GoogleTest builds a new fixture object for each test, so no manifest or browser directory
// carries over from one test to the next.
class InstallNativeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "bin");
    // The / operator of TempDir gives a string here, not an fs::path, which is why tests join its
    // results with + and call find or substr on them.
    exe_ = home_ / "bin/embrix-host";
    // The file needs its execute bits: the script turns down a --path that is not an executable.
    writeFile(exe_, "#!/bin/sh\n", 0755);
  }

  // Returns the result without checking it, since many tests expect a failure. The script is taken
  // from the source tree, with HOME as the variable that steers where it reads and writes.
  RunResult install(std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {sourceDir() + "/scripts/install-native-host"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"HOME", home_.path()}};
    return runProcess(options);
  }

  // The usual install: both IDs, an explicit executable, then the given options.
  RunResult installWith(std::vector<std::string> more) {
    // One ID of each family is passed with the same option. The script tells them apart by their
    // form and puts into a manifest just the IDs its browser can use.
    std::vector<std::string> args = {"--extension-id", kChromiumId, "--extension-id",
                                     kFirefoxId,       "--path",    exe_};
    args.insert(args.end(), more.begin(), more.end());
    return install(args);
  }

  // Matches on the file name alone, so a directory with the manifest's name is listed too.
  // NeverInstallsHalfway makes such a directory and has to remove it before it compares this list
  // again.
  std::vector<std::string> manifestsUnderHome() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.path().filename() == kManifestName) {
        found.push_back(fs::relative(entry.path(), home_.path()).string());
      }
    }
    // Directory iteration has no fixed order. Callers compare with literal lists, which must
    // therefore be in byte order, with capitals before small letters.
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir home_;
  std::string exe_;
};

// One row of the table: the names passed to --browser and --platform, the directory the manifest
// must land in, and whether it must hold the Firefox or the Chromium kind of list.
struct BrowserCase {
  const char* browser;
  const char* platform;
  const char* dir;  // relative to HOME
  bool firefox;
};

// The platform is passed by option, so both the Linux and the macOS layouts are checked on
// whichever system runs the test. All rows share one HOME and are cleaned up in between.
TEST_F(InstallNativeHostTest, WritesEachBrowsersManifestWhereItLooks) {
  const BrowserCase cases[] = {
      {"chrome", "linux", ".config/google-chrome/NativeMessagingHosts", false},
      {"chromium", "linux", ".config/chromium/NativeMessagingHosts", false},
      {"edge", "linux", ".config/microsoft-edge/NativeMessagingHosts", false},
      {"brave", "linux", ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", false},
      {"firefox", "linux", ".mozilla/native-messaging-hosts", true},
      {"chrome", "macos", "Library/Application Support/Google/Chrome/NativeMessagingHosts", false},
      {"chromium", "macos", "Library/Application Support/Chromium/NativeMessagingHosts", false},
      {"edge", "macos", "Library/Application Support/Microsoft Edge/NativeMessagingHosts", false},
      {"brave", "macos",
       "Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts", false},
      {"firefox", "macos", "Library/Application Support/Mozilla/NativeMessagingHosts", true},
      {"chromium-snap", "linux", "snap/chromium/common/chromium/NativeMessagingHosts", false},
      {"firefox-snap", "linux", "snap/firefox/common/.mozilla/native-messaging-hosts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.browser) + " on " + c.platform);
    // The browser's own directory is there, as it is once the browser ran.
    fs::create_directories((home_ / c.dir).substr(0, (home_ / c.dir).rfind('/')));
    auto run = installWith({"--browser", c.browser, "--platform", c.platform});
    ASSERT_EQ(run.status.code, 0) << run.err;
    const std::string relative = std::string(c.dir) + "/" + kManifestName;
    // Comparing the whole list also proves that naming one browser writes to no other place.
    EXPECT_EQ(manifestsUnderHome(), std::vector<std::string>{relative});

    auto text = readFile(home_ / relative);
    ASSERT_TRUE(text.has_value());
    Manifest m = parseManifest(*text);
    EXPECT_EQ(m.name, "embrix.host");
    EXPECT_FALSE(m.description.empty());
    EXPECT_EQ(m.path, exe_);
    EXPECT_EQ(m.type, "stdio");
    // Both IDs were passed, so the exact one-item list shows that the ID of the other family was
    // left out. A Chromium entry is a full origin ending in a slash; a Firefox entry is the bare
    // ID.
    if (c.firefox) {
      EXPECT_EQ(m.listMember, "allowed_extensions");
      EXPECT_EQ(m.list, std::vector<std::string>{kFirefoxId});
    } else {
      EXPECT_EQ(m.listMember, "allowed_origins");
      EXPECT_EQ(m.list,
                std::vector<std::string>{std::string("chrome-extension://") + kChromiumId + "/"});
    }
    // Each row's directory starts with one of these four names. Left in place, an earlier manifest
    // would show up in the next row's list. The bin directory stays, because exe_ is used by all
    // rows.
    for (const char* top : {".config", ".mozilla", "Library", "snap"}) removeAll(home_ / top);
  }
}

// Without --browser the script picks its targets from the browser directories it finds, which are
// made here without any manifest directory inside.
TEST_F(InstallNativeHostTest, DefaultsToTheBrowsersThisUserHas) {
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".config/BraveSoftware/Brave-Browser");
  fs::create_directories(home_ / ".mozilla");

  // Only a Chromium ID: Firefox is present but has nothing to allow, so it is skipped.
  auto run = install({"--extension-id", kChromiumId, "--path", exe_, "--platform", "linux"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_NE(run.out.find("skipped firefox"), std::string::npos) << run.out;
  // Two of the three browsers present get a manifest. "BraveSoftware" comes before "chromium"
  // because of its capital letter.
  EXPECT_EQ(manifestsUnderHome(),
            (std::vector<std::string>{
                ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts/embrix.host.json",
                ".config/chromium/NativeMessagingHosts/embrix.host.json"}));

  // No browser at all is an error, not a silent success.
  TempDir empty;
  ProcessOptions options;
  options.argv = {sourceDir() + "/scripts/install-native-host",
                  "--extension-id",
                  kChromiumId,
                  "--path",
                  exe_,
                  "--platform",
                  "linux"};
  // Only HOME differs from a run that would work: the executable still lies in the other temporary
  // directory, so the lack of browsers is what causes the failure.
  options.env = {{"HOME", empty.path()}};
  auto none = runProcess(options);
  EXPECT_EQ(none.status.code, 1);
  EXPECT_NE(none.err.find("nothing installed"), std::string::npos) << none.err;
  EXPECT_NE(none.out.find("skipped chromium: not installed for this user"), std::string::npos)
      << none.out;
  // The failed run must not leave even an empty browser directory, which would make the next run
  // take that browser for installed.
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST_F(InstallNativeHostTest, DryRunPrintsTheManifestAndWritesNothing) {
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".mozilla");
  auto run = installWith({"--browser", "chromium,firefox", "--platform", "linux", "--dry-run"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_TRUE(manifestsUnderHome().empty());
  // Looking for manifests alone would miss directories created on the way, so their absence is
  // checked separately.
  EXPECT_FALSE(fs::exists(home_ / ".config/chromium/NativeMessagingHosts"));
  EXPECT_FALSE(fs::exists(home_ / ".mozilla/native-messaging-hosts"));
  const std::string target = home_ / ".config/chromium/NativeMessagingHosts/embrix.host.json";
  // The opening brace in the searched text ties the manifest's body directly to the line that
  // names its target.
  EXPECT_NE(run.out.find("would write " + target + ":\n{"), std::string::npos) << run.out;
  // The / binds tighter than the +, so the path is joined to home_ first and the text is put in
  // front of the result.
  EXPECT_NE(run.out.find("would write " + home_ / ".mozilla/native-messaging-hosts/"),
            std::string::npos);
  EXPECT_NE(run.out.find("\"path\": \"" + exe_ + "\""), std::string::npos) << run.out;
}

// Another program's manifest shares the directory. It must come through an install, a rerun, a
// replacement and an uninstall with its content and its time stamp unchanged.
TEST_F(InstallNativeHostTest, RerunAndUninstallLeaveOtherHostsAlone) {
  const std::string dir = home_ / ".config/google-chrome/NativeMessagingHosts";
  fs::create_directories(dir);
  const std::string other = dir + "/com.example.other.json";
  writeFile(other, "{\"name\":\"com.example.other\"}", 0644);
  // Taken before the first run, so that even rewriting the file with the same bytes would be
  // noticed at the end.
  const auto otherTime = fs::last_write_time(other);

  ASSERT_EQ(installWith({"--browser", "chrome", "--platform", "linux"}).status.code, 0);
  const auto first = readFile(dir + "/" + kManifestName);
  ASSERT_TRUE(first.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/" + kManifestName).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the browser, not only its owner, reads it

  auto again = installWith({"--browser", "chrome", "--platform", "linux"});
  ASSERT_EQ(again.status.code, 0) << again.err;
  // Both sides are optional strings, so a manifest that had vanished would differ from the first
  // reading as well.
  EXPECT_EQ(readFile(dir + "/" + kManifestName), first);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  // The complete directory listing is compared, so a temporary file left behind by the rewrite
  // would show up here.
  EXPECT_EQ(entries, (std::vector<std::string>{"com.example.other.json", kManifestName}));

  // A different executable replaces our manifest in place.
  const std::string moved = home_ / "moved-host";
  writeFile(moved, "#!/bin/sh\n", 0755);
  ASSERT_EQ(install({"--extension-id", kChromiumId, "--path", moved, "--browser", "chrome",
                     "--platform", "linux"})
                .status.code,
            0);
  // Chrome's manifest must now name the new executable, although one with the old path was already
  // there.
  EXPECT_EQ(parseManifest(*readFile(dir + "/" + kManifestName)).path, moved);

  // Uninstalling takes neither IDs nor a browser name: the script finds its own manifests. The dry
  // run comes first, while there is still something to report.
  auto dry = install({"--uninstall", "--dry-run", "--platform", "linux"});
  ASSERT_EQ(dry.status.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("would remove " + dir + "/" + kManifestName), std::string::npos);
  EXPECT_TRUE(fs::exists(dir + "/" + kManifestName));

  auto removed = install({"--uninstall", "--platform", "linux"});
  ASSERT_EQ(removed.status.code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(dir + "/" + kManifestName));
  EXPECT_EQ(readFile(other), "{\"name\":\"com.example.other\"}");
  EXPECT_EQ(fs::last_write_time(other), otherTime);
  // Nothing left to remove is still a success.
  EXPECT_EQ(install({"--uninstall", "--platform", "linux"}).status.code, 0);
}

// Several IDs, one given twice: each origin once, and still one JSON array.
TEST_F(InstallNativeHostTest, ChromiumProfileDirectoryAndRelativePath) {
  // This directory is not created beforehand. A browser's usual directory must already exist for
  // an install, but one named with --user-data-dir is made by the script.
  const std::string profile = home_ / "profile";
  const std::string secondId = "ponmlkjihgfedcbaponmlkjihgfedcba";
  ProcessOptions options;
  // Both spellings of the option are used, with a separate value and with an equals sign. Neither
  // a browser nor a platform is named, as the profile directory alone settles the target.
  options.argv = {sourceDir() + "/scripts/install-native-host",
                  "--extension-id",
                  kChromiumId,
                  "--extension-id=" + secondId,
                  "--extension-id",
                  kChromiumId,
                  "--user-data-dir",
                  profile,
                  "--path",
                  "bin/../bin/embrix-host"};
  options.env = {{"HOME", home_.path()}};
  // The relative --path is resolved against the working directory, so from here it leads to exe_.
  options.cwd = home_.path();
  auto run = runProcess(options);
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(manifestsUnderHome(),
            std::vector<std::string>{"profile/NativeMessagingHosts/embrix.host.json"});
  Manifest m = parseManifest(*readFile(profile + "/NativeMessagingHosts/" + kManifestName));
  // The manifest must hold an absolute path without the "bin/.." detour. The expected side is made
  // canonical too, because the temporary directory may itself be reached through a symbolic link.
  EXPECT_EQ(m.path, fs::canonical(exe_).string());
  EXPECT_EQ(m.listMember, "allowed_origins");
  // Three IDs went in as first, second, first. The list keeps the order of first appearance and
  // drops the repeat.
  EXPECT_EQ(m.list,
            (std::vector<std::string>{std::string("chrome-extension://") + kChromiumId + "/",
                                      "chrome-extension://" + secondId + "/"}));
}

// The manifest stays valid JSON whatever the executable's path holds.
TEST_F(InstallNativeHostTest, EscapesTheExecutablePath) {
  // The name holds a quote, a backslash, a tab, a control character, a non-ASCII letter and
  // characters special to the shell. The space after \x01 matters: a hex digit there would be read
  // as part of the escape.
  const std::string dir = home_ / "we\"ird\\ \t\x01 é <&>";
  fs::create_directories(dir);
  const std::string exe = dir + "/embrix-host";
  writeFile(exe, "#!/bin/sh\n", 0755);
  fs::create_directories(home_ / ".mozilla");
  auto run = install(
      {"--extension-id", kFirefoxId, "--path", exe, "--browser", "firefox", "--platform", "linux"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  auto text = readFile(home_ / ".mozilla/native-messaging-hosts/embrix.host.json");
  ASSERT_TRUE(text.has_value());
  // Parsing undoes the escaping, so equality with the raw path shows that no byte was lost or
  // changed.
  EXPECT_EQ(parseManifest(*text).path, exe);
}

// An install puts the host and the installer side by side, and the installed
// installer names that host without being told where it is.
TEST_F(InstallNativeHostTest, InstalledScriptNamesTheInstalledHost) {
  TempDir prefix;
  ProcessOptions cmake;
  // Installs from the finished build directory into an empty prefix, so what is found there
  // afterwards was put there by this command.
  cmake.argv = {findProgram("cmake"), "--install", buildDir(), "--prefix", prefix.path()};
  auto installed = runProcess(cmake, {}, 60s);
  ASSERT_EQ(installed.status.code, 0) << installed.out << installed.err;
  // The script reports its own location with links resolved, so the expected paths start from the
  // canonical prefix.
  const std::string libexec = fs::canonical(prefix.path()).string() + "/libexec/embrix";
  ASSERT_EQ(::access((libexec + "/embrix-host").c_str(), X_OK), 0) << installed.out;
  ASSERT_EQ(::access((libexec + "/install-native-host").c_str(), X_OK), 0) << installed.out;
  // Compares the bytes with the binary of the build, since an executable of the right name could
  // still be a different one.
  EXPECT_EQ(readFile(libexec + "/embrix-host"), readFile(hostBinary()));
  // The extension the installed script's --extension registers comes along.
  const std::string shared = fs::canonical(prefix.path()).string() + "/share/embrix/extension";
  EXPECT_EQ(readFile(shared + "/manifest.json"),
            readFile(sourceDir() + "/extension/manifest.json"));
  EXPECT_TRUE(fs::exists(shared + "/popup.html"));

  // Run as installed, and through a link from a directory on PATH.
  fs::create_symlink(libexec + "/install-native-host", home_ / "bin/embrix-install-native-host");
  fs::create_directories(home_ / ".mozilla");
  // The second pass starts the script through a symbolic link in another directory. It has to
  // follow the link to its real place, because no host named embrix-host lies beside the script
  // there, only the fixture's small one.
  for (const std::string& script :
       {libexec + "/install-native-host", home_ / "bin/embrix-install-native-host"}) {
    SCOPED_TRACE(script);
    ProcessOptions options;
    // There is no --path here: the script must work out the host's location by itself. The dry run
    // prints the manifest, so it can be read from the output and both passes begin from the same
    // state.
    options.argv = {script,    "--extension-id", kFirefoxId, "--browser",
                    "firefox", "--platform",     "linux",    "--dry-run"};
    options.env = {{"HOME", home_.path()}};
    options.cwd = home_.path();  // the working directory must not matter
    auto run = runProcess(options);
    ASSERT_EQ(run.status.code, 0) << run.err;
    const std::string target = home_ / ".mozilla/native-messaging-hosts/embrix.host.json";
    const auto body = run.out.find("would write " + target + ":\n");
    ASSERT_NE(body, std::string::npos) << run.out;
    // Takes everything from the first brace after the target's line to the end of the output. That
    // is a single JSON value because just one browser was named.
    Manifest m = parseManifest(run.out.substr(run.out.find('{', body)));
    EXPECT_EQ(m.path, libexec + "/embrix-host");
    EXPECT_EQ(m.list, std::vector<std::string>{kFirefoxId});
  }
  EXPECT_TRUE(manifestsUnderHome().empty());
}

// Whatever stops a run stops it before the first manifest is written, and a
// browser's own directory is never made up: its presence is what tells the
// next run the browser is installed.
TEST_F(InstallNativeHostTest, NeverInstallsHalfway) {
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".mozilla");
  // In this table status 2 stands for a request that is wrong in itself, and status 1 for one that
  // this user's directories cannot satisfy.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // Chromium could be installed in both cases and is named first. A script that finished one
  // browser before looking at the next would leave its manifest behind.
  const Case cases[] = {
      {"a named browser without an ID of its family",
       {"--extension-id", kChromiumId, "--browser", "chromium,firefox"},
       2,
       "firefox needs a firefox extension ID (nothing was installed)"},
      {"a named browser that is not installed",
       {"--extension-id", kChromiumId, "--extension-id", kFirefoxId, "--browser",
        "chromium,firefox,chrome"},
       1,
       "chrome is not installed for this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--path", exe_, "--platform", "linux"});
    auto run = install(args);
    EXPECT_EQ(run.status.code, c.code) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(manifestsUnderHome().empty());
    EXPECT_FALSE(fs::exists(home_ / ".config/chromium/NativeMessagingHosts"));
    EXPECT_FALSE(fs::exists(home_ / ".config/google-chrome"));
  }

  // A target that cannot be written, found after another browser's manifest
  // was already made ready: neither lands, and the staging leaves no trace.
  fs::create_directories(home_ / ".mozilla/native-messaging-hosts/embrix.host.json");
  // A directory now occupies the place of Firefox's manifest file. Chromium is again the browser
  // that could have succeeded.
  auto blocked = installWith({"--browser", "chromium,firefox", "--platform", "linux"});
  EXPECT_EQ(blocked.status.code, 1) << blocked.out;
  EXPECT_NE(blocked.err.find("is a directory (nothing was installed)"), std::string::npos)
      << blocked.err;
  // Preparing Chromium's manifest needs this directory, so a failed run has to take it away again
  // as well as the file.
  EXPECT_FALSE(fs::exists(home_ / ".config/chromium/NativeMessagingHosts"));
  // is_empty reports an error for a missing path, so this also shows that the directory in the way
  // was not removed.
  EXPECT_TRUE(fs::is_empty(home_ / ".mozilla/native-messaging-hosts/embrix.host.json"));
  removeAll(home_ / ".mozilla/native-messaging-hosts");
  EXPECT_EQ(manifestsUnderHome(), std::vector<std::string>{});

  // "all" takes the browsers this user has and says why it left out the rest.
  auto all = install(
      {"--extension-id", kChromiumId, "--browser", "all", "--path", exe_, "--platform", "linux"});
  ASSERT_EQ(all.status.code, 0) << all.err;
  EXPECT_EQ(manifestsUnderHome(),
            std::vector<std::string>{".config/chromium/NativeMessagingHosts/embrix.host.json"});
  // The closing bracket in the second line belongs to the script's message. It is passed along
  // with the path because home_ / simply appends text.
  const std::string lines[] = {
      "skipped firefox: no firefox extension ID given",
      "skipped chrome: not installed for this user (no " + home_ / ".config/google-chrome)",
      "skipped chromium-snap: not installed for this user",
  };
  for (const auto& line : lines) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "\n" << all.out;
  }
  std::vector<std::string> configs;
  for (const auto& e : fs::directory_iterator(home_ / ".config"))
    configs.push_back(e.path().filename());
  // The skipped browsers must not have gained a directory, or a later run would count them as
  // installed.
  EXPECT_EQ(configs, std::vector<std::string>{"chromium"});
}

// --check reads back what a browser would find; --uninstall says what it did.
TEST_F(InstallNativeHostTest, CheckAndUninstallReport) {
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".mozilla");
  // The directories of two browsers exist but hold no manifest, so the check tells "not
  // registered" for these from "not installed" for the others, and fails.
  auto before = install({"--check", "--platform", "linux"});
  EXPECT_EQ(before.status.code, 1);
  EXPECT_NE(before.out.find("chromium: not registered (no " +
                            home_ / ".config/chromium/NativeMessagingHosts/embrix.host.json)"),
            std::string::npos)
      << before.out;
  EXPECT_NE(before.out.find("edge: not installed for this user"), std::string::npos);
  EXPECT_NE(before.out.find("no browser can start embrix.host"), std::string::npos);

  ASSERT_EQ(installWith({"--platform", "linux"}).status.code, 0);
  auto check = install({"--check", "--platform", "linux"});
  EXPECT_EQ(check.status.code, 0) << check.out;
  // Searched for as one block, so the three lines must follow each other: the manifest's path, the
  // origin it allows, and the host with its state.
  const std::string expected =
      "chromium: " + home_ / ".config/chromium/NativeMessagingHosts/embrix.host.json" +
      "\n  allows chrome-extension://" + kChromiumId + "/\n  host " + exe_ + " (ready)\n";
  EXPECT_NE(check.out.find(expected), std::string::npos) << check.out;
  EXPECT_NE(
      check.out.find("firefox: " + home_ / ".mozilla/native-messaging-hosts/embrix.host.json" +
                     "\n  allows " + kFirefoxId + "\n"),
      std::string::npos)
      << check.out;

  // The host the manifests name has gone: registered, but nothing can start.
  fs::remove(exe_);
  // The manifests are still in place. The check must look at the file they name and fail, even
  // though both browsers are registered.
  auto stale = install({"--check", "--platform", "linux"});
  EXPECT_EQ(stale.status.code, 1);
  EXPECT_NE(stale.out.find("  host " + exe_ + " (missing)"), std::string::npos) << stale.out;

  auto removed = install({"--uninstall", "--platform", "linux"});
  EXPECT_EQ(removed.status.code, 0);
  // The output is compared as a whole: Chromium comes before Firefox, and browsers that had no
  // manifest get no line.
  EXPECT_EQ(removed.out,
            "removed " + home_ / ".config/chromium/NativeMessagingHosts/embrix.host.json\n" +
                "removed " + home_ / ".mozilla/native-messaging-hosts/embrix.host.json\n");
  auto again = install({"--uninstall", "--platform", "linux"});
  EXPECT_EQ(again.status.code, 0);
  EXPECT_EQ(again.out, "nothing to remove: embrix.host was not registered\n");
}

// --extension allows exactly the IDs the reference extension's manifest gives it.
TEST_F(InstallNativeHostTest, ExtensionRegistersTheReferenceExtension) {
  auto manifest = json::parse(readFile(sourceDir() + "/extension/manifest.json").value_or(""));
  ASSERT_TRUE(manifest.has_value() && manifest->isObject());
  std::string key, geckoId;
  for (const auto& [name, v] : manifest->object) {
    if (name == "key") key = v.text;
    // The remaining lines of the loop deal with this one nested member: browser_specific_settings,
    // then gecko, then id.
    if (name != "browser_specific_settings") continue;
    for (const auto& [engine, settings] : v.object) {
      if (engine != "gecko") continue;
      for (const auto& [field, value] : settings.object)
        if (field == "id") geckoId = value.text;
    }
  }
  // A Chromium extension's ID follows from the public key in its manifest, so the expected value
  // is worked out here and not written down a second time. It has 32 letters.
  const std::string chromiumId = extensionIdFromKey(key);
  ASSERT_EQ(chromiumId.size(), 32u) << key;
  ASSERT_FALSE(geckoId.empty());

  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".mozilla");
  // No --extension-id is given: both IDs must come from the extension's own manifest, one for each
  // browser present.
  auto run = install({"--extension", "--path", exe_, "--platform", "linux"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(
      parseManifest(*readFile(home_ / ".config/chromium/NativeMessagingHosts/embrix.host.json"))
          .list,
      std::vector<std::string>{"chrome-extension://" + chromiumId + "/"});
  EXPECT_EQ(
      parseManifest(*readFile(home_ / ".mozilla/native-messaging-hosts/embrix.host.json")).list,
      std::vector<std::string>{geckoId});
}

// --purge stops the tunnels a real host started before it removes their data.
TEST_F(InstallNativeHostTest, PurgeStopsEveryTunnelAndRemovesTheData) {
  fs::create_directories(home_ / ".config/chromium");
  // The manifest names the real host here, not the fixture's small script, because the purge later
  // runs the host it finds there to stop the tunnels.
  ASSERT_EQ(install({"--extension-id", kChromiumId, "--path", hostBinary(), "--platform", "linux"})
                .status.code,
            0);
  // No server needs to answer: the daemon listens before it dials anything.
  const std::string key = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdXJnZS10ZXN0@127.0.0.1:9#purge";
  ProcessOptions host;
  host.argv = {hostBinary()};
  host.env = {{"HOME", home_.path()}};
  // This host process answers its single request and ends when its input does. The tunnel lives on
  // in a separate daemon, which is what the purge has to find.
  auto started = runProcess(host, nativeFrame("{\"cmd\":\"start\",\"key\":\"" + key + "\"}"), 30s);
  auto frames = splitFrames(started.out);
  ASSERT_TRUE(frames && frames->size() == 1) << started.out << started.err;
  ASSERT_NE(frames->front().find("\"ok\":true"), std::string::npos) << frames->front();
  const auto daemons = daemonsUnder(home_.path());
  // Must hold before daemons.front() is used below.
  ASSERT_EQ(daemons.size(), 1u);
  // The host keeps its data under this path on Linux too, so it does not change with --platform.
  const std::string dataDir = home_ / "Library/Application Support/embrix-tab";
  ASSERT_TRUE(fs::exists(dataDir + "/host.log"));

  // A host that cannot run is found out before anything goes.
  auto refused =
      install({"--uninstall", "--purge", "--path", home_ / "nowhere", "--platform", "linux"});
  // The refused run must leave the data and the manifest. The later purge depends on that manifest
  // to find the host.
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("nothing was removed"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(dataDir));
  EXPECT_EQ(manifestsUnderHome().size(), 1u);

  // The host the manifest names does the stopping.
  auto purged = install({"--uninstall", "--purge", "--platform", "linux"});
  EXPECT_EQ(purged.status.code, 0) << purged.out << purged.err;
  // The daemon's process may take a moment to disappear after the script has returned, so this
  // waits for up to ten seconds.
  EXPECT_TRUE(waitUntil([&] { return processGone(daemons.front()); }, 10s));
  EXPECT_FALSE(fs::exists(dataDir));
  EXPECT_TRUE(manifestsUnderHome().empty());
  // The two messages are searched for as one text, which fixes their order: stopping is reported
  // before the first removal.
  EXPECT_NE(purged.out.find("stopped every tunnel\nremoved "), std::string::npos) << purged.out;
  EXPECT_NE(purged.out.find("removed " + dataDir), std::string::npos) << purged.out;
}

// Each row must fail with its own status and message and write nothing. Most rows are IDs with one
// flaw, so that a loose pattern in the script would let one of them through.
TEST_F(InstallNativeHostTest, RefusesBadInput) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // One letter short of a Chromium ID. With "q" added the length is right, but the alphabet ends
  // at "p", so the two rows test length and letters apart.
  const std::string a31(31, 'a');
  const Case cases[] = {
      {{"--extension-id", a31}, 2, "not an extension ID"},
      {{"--extension-id", a31 + "q"}, 2, "not an extension ID"},
      {{"--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}, 2, "not an extension ID"},
      {{"--extension-id", std::string("chrome-extension://") + kChromiumId + "/"},
       2,
       "not an extension ID"},
      {{"--extension-id", "a\"b@example.org"}, 2, "not an extension ID"},
      {{"--extension-id", "a@b.org\",\"evil@x.org"}, 2, "not an extension ID"},
      {{"--extension-id", std::string(kChromiumId) + "\n" + kFirefoxId}, 2, "not an extension ID"},
      {{"--extension-id", "{1234-5678}"}, 2, "not an extension ID"},
      {{"--extension-id", "plainword"}, 2, "not an extension ID"},
      {{"--extension-id", ""}, 2, "not an extension ID"},
      {{"--extension-id"}, 2, "needs a value"},
      {{"--browser", "chromium"}, 2, "--extension-id"},
      {{"--extension-id", kChromiumId, "--browser", "netscape"}, 2, "unknown browser"},
      {{"--extension-id", kChromiumId, "--browser", "firefox"}, 2, "firefox needs"},
      {{"--extension-id", kChromiumId, "--platform", "windows"}, 2, "unknown platform"},
      {{"--extension-id", kChromiumId, "--bogus"}, 2, "unknown option"},
      {{"--extension-id", kChromiumId, "--browser", "chromium", "--path", "/nonexistent/host"},
       1,
       "not an executable"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    // Adds a valid --path so that only the intended flaw can cause the failure. Rows with their
    // own path or without an ID stay as they are, and so does the lone "--extension-id", which
    // would otherwise take "--path" as its value.
    if (std::find(args.begin(), args.end(), "--path") == args.end() &&
        std::find(args.begin(), args.end(), "--extension-id") != args.end() && args.size() > 1) {
      args.insert(args.end(), {"--path", exe_});
    }
    auto run = install(args);
    EXPECT_EQ(run.status.code, c.code) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(manifestsUnderHome().empty());
  }
}

}  // namespace
}  // namespace embrix::test
