/*
 * Wires one App into the window's start-up hook and bindings, then runs the shell.
 */
#include <cstdio>

#include "app/app.h"
#include "app/bindings.h"
#include "app/window_options.h"
#include "window/gtk_shell.h"

int main() {
  // Static storage lets the lambda below use it without a capture.
  static kestrimor::App app;
  kestrimor::WindowOptions options;
  options.onStartup = [](kestrimor::Shell* shell) { app.startup(shell); };
  options.bindings = kestrimor::MakeBindings(app);
  if (auto result = kestrimor::RunShell(options); !result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
  }
  return 0;
}
