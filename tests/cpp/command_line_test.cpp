// The program's command line: options that answer on the terminal, errors, the window.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include "common/build_version.h"

using namespace kestrimor;
using Action = Invocation::Action;
using Strings = std::vector<std::string>;

// The first argument decides the action and must match exactly: "builds" is an unknown command and
// "--version=2" an unknown option. A leading dash makes it an option, so a lone "-" counts as one
// and "--config" is refused ahead of "build", while an empty argument is taken as a command. What
// follows "build" or "history" comes back as operands; anything after --version or --help is an
// error.
TEST(CommandLine, Cases) {
  struct Case {
    Strings args;
    Action action;
    std::string error;
    // Rows that leave this out still expect no operands, the error rows among them.
    Strings operands = {};
  } cases[] = {
      {{}, Action::kWindow, ""},
      {{"--version"}, Action::kVersion, ""},
      {{"--help"}, Action::kHelp, ""},
      {{"-h"}, Action::kHelp, ""},
      {{"--verbose"}, Action::kUsageError, "unknown option: --verbose"},
      {{"-v"}, Action::kUsageError, "unknown option: -v"},
      {{"--version=2"}, Action::kUsageError, "unknown option: --version=2"},
      {{"-"}, Action::kUsageError, "unknown option: -"},
      {{"build"}, Action::kBuild, ""},
      {{"build", "--config", "b.conf", "--password-stdin"},
       Action::kBuild,
       "",
       {"--config", "b.conf", "--password-stdin"}},
      {{"history", "a b.iso"}, Action::kHistory, "", {"a b.iso"}},
      {{"builds"}, Action::kUsageError, "unknown command: builds"},
      {{"--config", "b.conf", "build"}, Action::kUsageError, "unknown option: --config"},
      {{""}, Action::kUsageError, "unknown command: "},
      {{"--version", "--help"}, Action::kUsageError, "unexpected argument after --version: --help"},
      {{"--help", "x"}, Action::kUsageError, "unexpected argument after --help: x"},
  };
  for (const auto& c : cases) {
    const Invocation got = ParseCommandLine(c.args);
    // front() on an empty vector is undefined, so the row without arguments gets a label of its
    // own.
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.error, c.error) << shown;
    EXPECT_EQ(got.operands, c.operands) << shown;
  }
}

TEST(CommandLine, UsageNamesEveryOption) {
  const std::string usage = UsageText();
  EXPECT_TRUE(usage.starts_with("Usage: kestrimor [OPTION]\n")) << usage;
  for (const char* option : {"--help", "-h", "--version", "build [--config FILE] [--password-stdin]",
                             "history [--password-stdin] IMAGE"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  EXPECT_TRUE(usage.ends_with("\n"));
}

TEST(CommandLine, VersionIsTheReportedVersion) {
  EXPECT_EQ(VersionText(), ProgramVersion() + "\n");
  // The first line feed is also the last byte, so the version holds no line break itself: "1.2\n"
  // would give 3 on both sides.
  EXPECT_EQ(VersionText().find('\n'), VersionText().size() - 1);
}
