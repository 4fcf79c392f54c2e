/*
 * Runs the history subcommand: reads the operands, resolves the image path, gets past sudo, then
 * asks ImageHistory for the text and prints it. The cheap checks come first, so a wrong argument
 * or missing image fails before a password is read or asked for. Errors go to standard error with
 * status 1, or the usage status for bad arguments.
 */
#include <unistd.h>

#include <cstdio>

#include "app/language_tables.h"
#include "app/settings.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/password.h"
#include "cli/terminal.h"
#include "pipeline/history.h"

namespace kestrimor {

namespace {

constexpr const char* kHistoryUsage = "Usage: kestrimor history [--password-stdin] IMAGE\n";

}  // namespace

int RunHistoryCommand(const std::vector<std::string>& operands) {
  const Options options = ReadOptions(operands, false);
  if (!options.error.empty()) return UsageError("history", options.error, kHistoryUsage);
  if (options.operands.size() != 1)
    return UsageError("history", options.operands.empty() ? "no image given" : "more than one image given",
                      kHistoryUsage);

  auto image = AbsolutePath(options.operands.front());
  if (!image) {
    std::fprintf(stderr, "kestrimor: %s\n", image.error().c_str());
    return 1;
  }
  // Taken before the steps that may print, so that their standard output cannot mix with the
  // history.
  std::FILE* out = TakeStandardOutput();
  Settings settings;
  settings.Load();
  if (auto ready = PrepareElevation(options.passwordStdin); !ready) {
    std::fprintf(stderr, "kestrimor: %s\n", ready.error().c_str());
    return 1;
  }
  // The callback holds settings by reference, so settings must outlive history.
  ImageHistory history([&settings] { return BackEndText("no_version_info", settings.Language()); });
  auto text = history.View(*image);
  if (!text) {
    // A failed run's error carries the script's output.
    const std::string error = ::isatty(2) == 1 ? EscapeControls(text.error()) : text.error();
    std::fprintf(stderr, "kestrimor: %s\n", error.c_str());
    return 1;
  }
  // The image's text reaches a terminal escaped, a pipe or a file as it is.
  const std::string shown = ::isatty(::fileno(out)) == 1 ? EscapeControls(*text) : *text;
  std::fwrite(shown.data(), 1, shown.size(), out);
  // Ends the output with exactly one added line feed when it lacks one; an empty history prints a
  // blank line.
  if (shown.empty() || shown.back() != '\n') std::fputc('\n', out);
  std::fflush(out);
  return 0;
}

}  // namespace kestrimor
