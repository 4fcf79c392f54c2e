/*
 * Checks how a build configuration is written, read back, refused and located. Records go through
 * the formatter and parser directly, through files in a temporary directory, and through the
 * SaveConfig and LoadConfig bindings, which use the real build.conf beside the test binary. That
 * file is shared state, so the tests that go through the bindings hold a KeptFile before their
 * first save. The path tests also start a copy of this binary, which prints its paths during
 * static initialization and exits before a test can run.
 */
#include "pipeline/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/app.h"
#include "app/bindings.h"
#include "pipeline/install_layout.h"
#include "pipeline/process/child_process.h"
#include "support/files.h"

using namespace kestrimor;
using kestrimor::testing::ReadFile;
using kestrimor::testing::WriteFile;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// When started as a probe (a copy of this binary reached through a symlink), print what
// the installed paths are and stop before any test runs.
const bool kProbe = [] {
  // The variable is set only for the child that the symlink test starts; an ordinary run falls
  // through and goes on to main.
  if (!std::getenv("KESTRIMOR_CONFIG_PATH_PROBE")) return false;
  for (const std::string& path : {buildConfPath(), buildScriptPath(), installedPath("docs/EULA")})
    std::cout << path << "\n";
  // _Exit does not flush the streams, so without this the parent could read empty output.
  std::cout.flush();
  std::_Exit(0);
}();

// A fresh directory for each object, removed with all its contents when the object goes out of
// scope, so tests do not see each other's files.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrimor-conf-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, which is why the pattern is a writable
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

// Passing a list here, even an empty one, makes it present in the record. That differs from
// BuildConfig{}, whose lists are absent, and the two do not compare equal.
BuildConfig Record(std::string iso, Strings package, Strings logo, Strings driver, Strings config,
                   std::string version) {
  return BuildConfig{std::move(iso),    std::move(package), std::move(logo),
                     std::move(driver), std::move(config),  std::move(version)};
}

}  // namespace

// Puts the file back as it was (or removes it) when the test ends, however it ends.
class KeptFile {
 public:
  // existed_ is computed from path_, so path_ has to stay declared before it. The content is read
  // here, which means the object must be made before the test's first write.
  explicit KeptFile(fs::path path) : path_(std::move(path)), existed_(fs::exists(path_)) {
    if (existed_) content_ = ReadFile(path_);
  }
  ~KeptFile() {
    if (existed_) {
      WriteFile(path_, content_);
    } else {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  // A copy would put the file back a second time, at the end of its own scope.
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

 private:
  fs::path path_;
  bool existed_;
  std::string content_;
};

// Later elements of a list are indented one column past the "=": "PACKAGE=" is 8 characters, so 9
// spaces, and "LOGO=" is 5, so 6. ISO is written even when empty, while empty lists and an empty
// version leave their line out. Quotes go around an empty list element, a value with spaces at its
// ends and one that starts with "#"; quotes inside a value stay as they are.
TEST(BuildConfWriter, ExactBytes) {
  struct Case {
    const char* what;
    BuildConfig record;
    std::string bytes;
  } cases[] = {
      {"example", Record("/data/base.iso", {"/p/a.deb", "/p/b.deb"}, {}, {}, {}, "base-2"),
       "ISO=/data/base.iso\nPACKAGE=/p/a.deb\n         /p/b.deb\nISOVERSION=base-2\n"},
      {"empty record", BuildConfig{}, "ISO=\n"},
      {"empty lists", Record("", {}, {}, {}, {}, ""), "ISO=\n"},
      {"one element each", Record("/i.iso", {"/a.deb"}, {"/l.png"}, {"/d.ko"}, {"/c.sh"}, ""),
       "ISO=/i.iso\nPACKAGE=/a.deb\nLOGO=/l.png\nDRIVER=/d.ko\nCONFIG=/c.sh\n"},
      {"indents", Record("x", {"1", "2"}, {"3", "4"}, {"5", "6"}, {"7", "8"}, "v"),
       "ISO=x\nPACKAGE=1\n         2\nLOGO=3\n      4\nDRIVER=5\n        6\nCONFIG=7\n        "
       "8\nISOVERSION=v\n"},
      {"empty elements", Record("", {"", "/b.deb", ""}, {}, {}, {}, ""),
       "ISO=\nPACKAGE=\"\"\n         /b.deb\n         \"\"\n"},
      {"raw bytes", Record(" /a b/\"q\"/ü.iso ", {"a=b", "#c"}, {}, {}, {}, "\xff"),
       "ISO=\" /a b/\"q\"/ü.iso \"\nPACKAGE=a=b\n         \"#c\"\nISOVERSION=\xff\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(formatBuildConfig(c.record), c.bytes) << c.what;
    // The same path serves each case, so bytes left over from a longer earlier file would show up
    // in the comparison.
    auto path = dir.path() / "build.conf";
    ASSERT_TRUE(writeBuildConfig(path.string(), c.record).has_value()) << c.what;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.what;
  }
}

// The cases are shared with the build script's reader test.
nlohmann::json SharedCases() {
  std::ifstream in(fs::path(KESTRIMOR_SOURCE_DIR) / "tests" / "fixtures" / "build_conf_cases.json");
  EXPECT_TRUE(in) << "build_conf_cases.json not found";
  nlohmann::json cases = nlohmann::json::parse(in);
  EXPECT_FALSE(cases.empty());
  // "fill" spells a long text once: its token stands for the text repeated.
  for (auto& c : cases) {
    if (!c.contains("fill")) continue;
    const auto& fill = c.at("fill");
    const std::string token = fill.at("token");
    std::string text;
    for (int i = 0; i < fill.at("times").get<int>(); ++i) text += fill.at("text").get<std::string>();
    // A lambda cannot name itself, so it is handed in as self to recurse. Strings must be tested
    // for first: iterating a scalar in this JSON library yields the scalar itself, so the
    // recursion would not end. For the same reason content and record may not hold numbers or
    // booleans.
    auto expand = [&](nlohmann::json& value, auto& self) -> void {
      if (value.is_string()) {
        std::string s = value;
        // The search restarts at the beginning after each replacement, so the repeated text must
        // not contain the token, and the token must not be empty.
        for (size_t at; (at = s.find(token)) != std::string::npos;) s.replace(at, token.size(), text);
        value = s;
      } else {
        for (auto& inner : value) self(inner, self);
      }
    };
    expand(c.at("content"), expand);
    expand(c.at("record"), expand);
  }
  return cases;
}

// The fixture spells the version key "isoversion", the bridge "isovERSION". A missing key throws
// from at() and fails the test.
BuildConfig RecordOf(const nlohmann::json& r) {
  return Record(r.at("iso"), r.at("package"), r.at("logo"), r.at("driver"), r.at("config"),
                r.at("isoversion"));
}

TEST(BuildConfReader, ReadsTheSharedCases) {
  for (const auto& c : SharedCases())
    EXPECT_EQ(parseBuildConfig(c.at("content").get<std::string>()), RecordOf(c.at("record"))) << c.at("what");
}

// The written cases are the writer's exact bytes, so the script's reader test reads what
// SaveConfig writes; through the bridge they come back as they went in.
TEST(BuildConf, SaveConfigThenLoadConfigRoundTripsTheWrittenCases) {
  App app;
  auto table = MakeBindings(app);
  const auto path = buildConfPath();
  // The bare name is what the path falls back to when the executable's location is unknown; the
  // test would then write into the working directory.
  ASSERT_NE(path, "build.conf");
  KeptFile kept(path);
  int written = 0;
  for (const auto& c : SharedCases()) {
    // The other cases are for the reader alone, and their content need not be what the writer
    // produces.
    if (!c.value("written", false)) continue;
    ++written;
    SCOPED_TRACE(c.at("what").get<std::string>());
    const auto& r = c.at("record");
    EXPECT_EQ(formatBuildConfig(RecordOf(r)), c.at("content").get<std::string>());
    const nlohmann::json record = {{"iso", r.at("iso")},       {"package", r.at("package")},
                                   {"logo", r.at("logo")},     {"driver", r.at("driver")},
                                   {"config", r.at("config")}, {"isovERSION", r.at("isoversion")}};
    auto save = Dispatch(table, "SaveConfig", nlohmann::json::array({record}));
    ASSERT_TRUE(save.has_value()) << save.error();
    EXPECT_EQ(ReadFile(path), c.at("content").get<std::string>());
    auto load = Dispatch(table, "LoadConfig", nlohmann::json::array());
    ASSERT_TRUE(load.has_value()) << load.error();
    ASSERT_TRUE(load->has_value());
    // Parsing the dumped text gives a plain json value, so the order of the keys does not count
    // here.
    EXPECT_EQ(nlohmann::json::parse((*load)->dump()), record);
  }
  // Without a lower bound the test would pass even if no case were marked as written.
  EXPECT_GE(written, 8);
}

// A lone continuation byte at the start and a three-byte sequence cut short at the end both come
// through unchanged.
TEST(BuildConfReader, KeepsBytesThatAreNotUtf8) {
  EXPECT_EQ(parseBuildConfig("ISO=\xa0/x\xe2\x80\n"), Record("\xa0/x\xe2\x80", {}, {}, {}, {}, ""));
}

// An absent file and a file that sets nothing are told apart: the first gives null lists, the
// second empty ones. A missing file is no error, but another failure, such as reading a directory,
// is reported with the path and the system's message.
TEST(BuildConfReader, MissingFileGivesAbsentListsAndOtherErrorsReject) {
  TempDir dir;
  auto missing = readBuildConfig((dir.path() / "build.conf").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, BuildConfig{});
  EXPECT_FALSE(missing->Package.has_value());
  EXPECT_EQ(ToJson(*missing).dump(),
            R"({"iso":"","package":null,"logo":null,"driver":null,"config":null,"isovERSION":""})");

  WriteFile(dir.path() / "build.conf", "# only\n");
  auto present = readBuildConfig((dir.path() / "build.conf").string());
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(ToJson(*present).dump(),
            R"({"iso":"","package":[],"logo":[],"driver":[],"config":[],"isovERSION":""})");

  fs::create_directory(dir.path() / "dir.conf");
  auto isDir = readBuildConfig((dir.path() / "dir.conf").string());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error(), "read " + (dir.path() / "dir.conf").string() + ": Is a directory");
}

// The record with empty lists tests more than it seems to: the file has no line for them, yet they
// must come back present and empty, not absent.
TEST(BuildConf, RoundTrips) {
  const BuildConfig records[] = {
      Record("/data/my image \"v1\" ü.iso", {"/p/a b.deb", "/p/'q'.deb", "/p/$x\\y.deb"}, {"/l/标志.png"},
             {"/d/x.ko"}, {"/c/1.sh", "/c/2.run"}, "名字 2"),
      Record("", {}, {}, {}, {}, ""),
      Record("/i.iso", {"/only.deb"}, {}, {}, {}, ""),
  };
  TempDir dir;
  auto path = (dir.path() / "build.conf").string();
  for (const auto& r : records) {
    ASSERT_TRUE(writeBuildConfig(path, r).has_value());
    auto back = readBuildConfig(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
  }
}

// Each value sits on a line of its own, so a line break inside one could start another key: the
// first bad record would add a second ISO line. Validation has to come before the file is touched,
// and validateBuildConfig must give the same error as the writer.
TEST(BuildConfWriter, LineBreakRefusedAndFileUntouched) {
  TempDir dir;
  auto path = (dir.path() / "build.conf").string();
  const BuildConfig good = Record("/good.iso", {"/a.deb"}, {}, {}, {}, "");
  ASSERT_TRUE(writeBuildConfig(path, good).has_value());
  const std::string before = ReadFile(path);
  const BuildConfig bad[] = {
      Record("/tmp/a.deb\nISO=/etc/shadow", {}, {}, {}, {}, ""),
      Record("/i.iso", {}, {}, {}, {}, "name\r"),
      Record("/i.iso", {"/a.deb", "/b\n.deb"}, {}, {}, {}, ""),
      Record("/i.iso", {}, {"\n"}, {}, {}, ""),
      Record("/i.iso", {}, {}, {"/d\r\n.ko"}, {}, ""),
      Record("/i.iso", {}, {}, {}, {"/x.sh\nCONFIG=/evil.sh"}, ""),
  };
  for (const auto& r : bad) {
    auto status = writeBuildConfig(path, r);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "invalid build configuration: line break in a value");
    EXPECT_EQ(validateBuildConfig(r).error(), status.error());
    EXPECT_EQ(ReadFile(path), before);
  }
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal. As plain C strings these would end at the NUL,
  // and the byte under test would be lost.
  const BuildConfig nul[] = {
      Record("/a\0.iso"s, {}, {}, {}, {}, ""),
      Record("/i.iso", {}, {}, {"/d.ko", "\0"s}, {}, ""),
      Record("/i.iso", {}, {}, {}, {}, "v\0"s),
  };
  for (const auto& r : nul) {
    auto status = writeBuildConfig(path, r);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "invalid build configuration: NUL byte in a value");
    EXPECT_EQ(validateBuildConfig(r).error(), status.error());
    EXPECT_EQ(ReadFile(path), before);
  }
  EXPECT_TRUE(validateBuildConfig(good).has_value());
}

TEST(BuildConfWriter, ReplacesThroughARenameKeepingModeAndOwnerAndCreatesWith0644) {
  TempDir dir;
  auto path = dir.path() / "build.conf";
  // A fixed umask keeps the mode expected below from depending on the environment the tests run
  // in.
  mode_t old = ::umask(022);
  ASSERT_TRUE(
      writeBuildConfig(path.string(), Record("/long/path/to/an/image.iso", {"/a", "/b"}, {}, {}, {}, "x")));
  ::umask(old);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));

  // 0600 differs from the 0644 of a new file, so a replacement that did not carry the mode over
  // would be noticed.
  fs::permissions(path, fs::perms(0600));
  // A file that root rewrites stays its user's.
  const bool root = ::geteuid() == 0;
  // Giving a file to another user takes root. In other runs the owner checks below only compare
  // the user's own ids.
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  struct stat st1;
  ASSERT_EQ(::stat(path.c_str(), &st1), 0);
  auto status = writeBuildConfig(path.string(), Record("/s.iso", {}, {}, {}, {}, ""));
  ASSERT_TRUE(status.has_value()) << status.error();
  struct stat st2;
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  // A new file took the old one's place: a reader never sees it half written.
  EXPECT_NE(st1.st_ino, st2.st_ino);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(st2.st_uid, st1.st_uid);
  EXPECT_EQ(st2.st_gid, st1.st_gid);
  EXPECT_EQ(ReadFile(path), "ISO=/s.iso\n");
  // One entry means that the replacement left no temporary file beside build.conf.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto denied = writeBuildConfig((dir.path() / "no" / "build.conf").string(), BuildConfig{});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(),
            "open " + (dir.path() / "no" / "build.conf").string() + ": No such file or directory");

  // Whatever stops the replacement leaves the old file whole and no temporary file behind.
  fs::create_directory(dir.path() / "taken");
  // A file cannot be renamed over a directory, so this fails at the last step. The two entries
  // counted below are build.conf and "taken" itself.
  auto blocked = writeBuildConfig((dir.path() / "taken").string(), Record("/t.iso", {}, {}, {}, {}, ""));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "rename " + (dir.path() / "taken").string() + ": Is a directory");
  EXPECT_EQ(ReadFile(path), "ISO=/s.iso\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The name replaces whatever follows the last slash of the executable's path, so "/kestrimor"
// gives "/build.conf" with a single slash. Without a slash, or without a path at all, the name is
// returned alone and is relative to the working directory.
TEST(ConfigPath, Rules) {
  struct Case {
    std::optional<std::string> exe;
    std::string name, path;
  } cases[] = {
      {"/opt/app/kestrimor", "build.conf", "/opt/app/build.conf"},
      {"/opt/app/kestrimor", "shell/main.sh", "/opt/app/shell/main.sh"},
      {"/kestrimor", "build.conf", "/build.conf"},
      {"kestrimor", "build.conf", "build.conf"},
      {std::nullopt, "build.conf", "build.conf"},
      {std::nullopt, "shell/main.sh", "shell/main.sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathBeside(c.exe, c.name), c.path) << c.name;
}

TEST(ConfigPath, FollowsTheRealExecutableThroughASymlink) {
  auto self = executablePath();
  ASSERT_TRUE(self.has_value());
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directories(dir.path() / "links");
  auto copy = dir.path() / "real" / "app";
  fs::copy_file(*self, copy);
  fs::permissions(copy, fs::perms(0755));
  // The target is relative to the directory of the link: from links/, "../real/app" leads to the
  // copy. If the link were not followed, the printed paths would lie in links/.
  fs::create_symlink("../real/app", dir.path() / "links" / "app");

  ProcessSpec command{
      (dir.path() / "links" / "app").string(), {}, "/", std::nullopt, std::nullopt, false, {}};
  std::vector<std::string> env;
  // The child gets this process's variables as well as the flag that turns it into a probe.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("KESTRIMOR_CONFIG_PATH_PROBE=1");
  command.env = env;
  auto run = RunCollected(command);
  ASSERT_TRUE(run.status.has_value()) << run.status.error() << run.output;
  // The temporary directory may itself be reached through a symlink, so the expected paths are
  // resolved as well.
  const std::string real = fs::canonical(dir.path() / "real").string();
  EXPECT_EQ(run.output, real + "/build.conf\n" + real + "/shell/main.sh\n" + real + "/docs/EULA\n");
}

TEST(ConfigPath, BridgeRoundTripBesideTheExecutable) {
  App app;
  auto table = MakeBindings(app);
  const auto path = buildConfPath();
  ASSERT_NE(path, "build.conf");
  KeptFile kept(path);

  // An ordered record makes the dumps below comparable byte for byte, key order included.
  nlohmann::ordered_json record = {
      {"iso", "/data/my image \"1\" 镜像.iso"},    {"package", {"/p/a b.deb", "/p/'c'.deb"}},
      {"logo", nlohmann::ordered_json::array()},   {"driver", {"/d/ü.ko"}},
      {"config", nlohmann::ordered_json::array()}, {"isovERSION", "名 1"}};
  // Parsing into a plain json sorts the keys before the save, so the order that comes back from
  // LoadConfig is its own and no echo of the input.
  auto save = Dispatch(table, "SaveConfig", nlohmann::json::array({nlohmann::json::parse(record.dump())}));
  ASSERT_TRUE(save.has_value()) << save.error();
  auto load = Dispatch(table, "LoadConfig", nlohmann::json::array());
  ASSERT_TRUE(load.has_value()) << load.error();
  ASSERT_TRUE(load->has_value());
  EXPECT_EQ((*load)->dump(), record.dump());

  auto refused = Dispatch(table, "SaveConfig", nlohmann::json::parse(R"([{"iso":"/a\nISO=/etc/shadow"}])"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid build configuration: line break in a value");
}
