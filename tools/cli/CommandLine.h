#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/Error.h"

namespace cuewright::cli {

// One option a program takes, by its long name with the dashes ("--rate").
struct Option {
  std::string_view name;
  char shortName = 0;  // 'h' for -h; 0: none
  bool takesValue = false;
  // The values it accepts, in the order a refusal lists them; empty: any.
  std::vector<std::string_view> values = {};
};

struct Given {
  std::string_view name;  // the option's long name
  std::string value;      // empty for an option without a value
};

struct Parsed {
  std::vector<Given> options;  // in the order given
  std::vector<std::string> operands;

  bool has(std::string_view name) const;
  // The value given last, or nullptr.
  const std::string* value(std::string_view name) const;
};

// The conventional command line: `--opt value` and `--opt=value`, short
// options alone (-h), `--` before operands that start with a dash. Operands
// are refused unless `operands` is true. The error's message is the one
// line to print after the program's name.
Result<Parsed> parse(int argc, char* const* argv, std::span<const Option> options,
                     bool operands = false);

// What a browser starts a native messaging host with, besides operands
// (Chromium: the caller's origin; Firefox: the manifest's path and the
// extension's ID): Chromium's --parent-window on Windows, and our own
// --help and --version.
inline const Option kBrowserHostOptions[] = {
    {.name = "--parent-window", .takesValue = true},
    {.name = "--help", .shortName = 'h'},
    {.name = "--version", .shortName = 'V'},
};

// "a, b or c".
std::string listOf(std::span<const std::string_view> values);

// "prog: message" and "Try 'prog --help'." on stderr; the exit status 2.
int refuse(std::string_view program, std::string_view message);
// "prog 1.0.0" on stdout; the exit status 0.
int printVersion(std::string_view program);

}  // namespace cuewright::cli
