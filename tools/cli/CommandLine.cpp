/*
 * Turns argv into recognized options and operands by checking each argument against a table the
 * program supplies, and prints the refusal and version lines. parse() walks argv once, resolves
 * each option to its table entry, fetches a value if the entry takes one and checks it; the first
 * problem ends the walk with an error. A short option is recorded under its long name, so lookups
 * on the result need the long name only.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "config/BuildConfig.h"

namespace cuewright::cli {
namespace {

const Option* find(std::span<const Option> options, std::string_view name) {
  for (const auto& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const Option* findShort(std::span<const Option> options, char name) {
  for (const auto& option : options) {
    if (option.shortName != 0 && option.shortName == name) return &option;
  }
  return nullptr;
}

Error refusal(std::string message) {
  return Error{.message = std::move(message)};
}

// Checks the value against the accepted ones.
Status accept(const Option& option, std::string_view value) {
  if (option.values.empty() ||
      std::find(option.values.begin(), option.values.end(), value) != option.values.end()) {
    return {};
  }
  return refusal("invalid value '" + std::string(value) + "' for '" + std::string(option.name) +
                 "'; valid values are " + listOf(option.values));
}

}  // namespace

bool Parsed::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(),
                     [name](const Given& given) { return given.name == name; });
}

const std::string* Parsed::value(std::string_view name) const {
  // Searches from the back so that a repeated option's last value wins: `--rate 24 --rate 25`
  // yields 25. The pointer refers into this object and lasts only as long as its list is
  // unchanged.
  for (auto given = options.rbegin(); given != options.rend(); ++given) {
    if (given->name == name) return &given->value;
  }
  return nullptr;
}

std::string listOf(std::span<const std::string_view> values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The last separator differs: three values give "a, b or c", two give "a or b", one stands
    // alone.
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += values[i];
  }
  return text;
}

Result<Parsed> parse(int argc, char* const* argv, std::span<const Option> options, bool operands) {
  Parsed parsed;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" and an empty argument are too short to be options, so they count as operands.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (!operands) return refusal("unexpected argument '" + std::string(arg) + "'");
      parsed.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const Option* option = nullptr;
    std::optional<std::string_view> attached;
    if (arg[1] == '-') {
      // For "--rate=25" the '=' is at 6, so the name is "--rate" and the value "25". Without '='
      // the whole argument is the name; "--rate=" attaches an empty value, which differs from
      // none.
      const auto equals = arg.find('=');
      option = find(options, arg.substr(0, equals));
      if (equals != std::string_view::npos) attached = arg.substr(equals + 1);
    } else if (arg.size() == 2) {
      // Only two-character arguments get here, so a cluster such as "-hV" finds no entry and is
      // refused.
      option = findShort(options, arg[1]);
    }
    if (option == nullptr) {
      const std::string_view name = arg.substr(0, arg.find('='));
      return refusal("unrecognized option '" + std::string(name) + "'");
    }
    if (!option->takesValue) {
      if (attached) return refusal("option '" + std::string(option->name) + "' takes no value");
      parsed.options.push_back({option->name, {}});
      continue;
    }
    if (!attached) {
      if (i + 1 >= argc) {
        std::string message = "option '" + std::string(option->name) + "' needs a value";
        if (!option->values.empty()) message += ": " + listOf(option->values);
        return refusal(message);
      }
      // The next argument is taken whatever it looks like: `--name --play` sets the name to
      // "--play".
      attached = argv[++i];
    }
    if (auto accepted = accept(*option, *attached); !accepted) return accepted.error();
    parsed.options.push_back({option->name, std::string(*attached)});
  }
  return parsed;
}

int refuse(std::string_view program, std::string_view message) {
  const std::string text = std::string(program) + ": " + std::string(message) + "\nTry '" +
                           std::string(program) + " --help'.\n";
  std::fputs(text.c_str(), stderr);
  return 2;
}

int printVersion(std::string_view program) {
  // A string_view need not end in a NUL, so the length is passed as the precision.
  std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), config::kVersion);
  return 0;
}

}  // namespace cuewright::cli
