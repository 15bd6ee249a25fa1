/*
 * Turns the argument vector into option values by looking each option name up in one table, whose
 * rows pair a name with its help text and the member it fills. The usage text is built from the
 * same table, so a new row is both parsed and listed. parseCommandLineOrExit joins the two: it
 * returns the parsed values, or prints the usage text and exits. Names and values from the command
 * line pass through appendEscaped before they are printed.
 */
#include "daemon/options.h"

#include <cstdio>
#include <cstdlib>

#include "common/url_redaction.h"

namespace ixsentry {

namespace {

constexpr std::string_view fallbackProgramName = "ixsentry";

struct OptionDefinition {
  std::string_view name;
  std::string_view helpText;
  // A pointer to member, so the parser can store a value and the usage text can read a default
  // without a branch per option.
  std::string CommandLineOptions::*value;
};

// Kept in alphabetical order: the usage text lists them in this order.
constexpr OptionDefinition optionDefinitions[] = {
    {"http.endpoint", "where to send resutls", &CommandLineOptions::targetSubmissionEndpoint},
    {"http.endpoint-unknown", "where to send unknown pcaps", &CommandLineOptions::targetUnkSubmissionEndpoint},
    {"interfaces", "What interfaces to spawm tcpdump on", &CommandLineOptions::targetInterfaces},
};

// Matches the whole name, case included; an abbreviation such as "inter" gives nullptr.
const OptionDefinition* findOption(std::string_view name) {
  for (const OptionDefinition& definition : optionDefinitions) {
    if (definition.name == name) return &definition;
  }
  return nullptr;
}

// Control characters written as escapes, so an odd option name or interface
// name cannot break a message or the usage text over several lines.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for values
    // below 0x20; as unsigned it is kept, so UTF-8 text stays readable.
    unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += hexDigits[byte >> 4];
          out += hexDigits[byte & 0x0f];
        } else {
          out += c;
        }
    }
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // appendEscaped leaves quotes and backslashes alone, so they get their backslash here: a"b
    // comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    appendEscaped(out, std::string_view(&c, 1));
  }
  out += '"';
  return out;
}

// A usage error naming `offendingText`, escaped so the message keeps to one
// line.
std::unexpected<Error> usageError(std::string_view message, std::string_view offendingText) {
  std::string text(message);
  appendEscaped(text, offendingText);
  return fail(std::move(text));
}

}  // namespace

std::string programNameOf(std::span<const std::string_view> args) {
  if (args.empty()) return std::string(fallbackProgramName);
  std::string_view path = args[0];
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path that ends in a slash leaves no base name, so it gets the fallback too.
  if (name.empty()) return std::string(fallbackProgramName);
  std::string out;
  appendEscaped(out, name);
  return out;
}

std::string usageText(std::string_view programName, std::string_view autoDetectedInterfaces) {
  CommandLineOptions defaults;
  defaults.targetInterfaces = std::string(autoDetectedInterfaces);
  defaults.targetSubmissionEndpoint = redactedURL(defaultSubmissionEndpoint);
  defaults.targetUnkSubmissionEndpoint = redactedURL(defaultUnkSubmissionEndpoint);

  std::string out = "Usage of ";
  out += programName;
  out += ":\n";
  for (const OptionDefinition& definition : optionDefinitions) {
    out += "  -";
    out += definition.name;
    out += " string\n    \t";
    out += definition.helpText;
    const std::string& defaultValue = defaults.*definition.value;
    if (!defaultValue.empty()) {
      out += " (default ";
      out += quoted(defaultValue);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

CommandLine<CommandLineOptions> parseCommandLine(std::span<const std::string_view> args,
                                                 std::string_view autoDetectedInterfaces) {
  // The defaults go in first: an option that is not given keeps its default, and a repeated one
  // overwrites the earlier value.
  CommandLineOptions options;
  options.targetInterfaces = std::string(autoDetectedInterfaces);
  options.targetSubmissionEndpoint = std::string(defaultSubmissionEndpoint);
  options.targetUnkSubmissionEndpoint = std::string(defaultUnkSubmissionEndpoint);

  size_t next = 1;
  while (next < args.size()) {
    std::string_view argument = args[next];
    // A lone "-", an empty argument or anything without a leading dash is the
    // first non-option: it and everything after it are not ours.
    if (argument.size() < 2 || argument[0] != '-') break;
    size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = argument.substr(dashes);
    // Catches "---x", "-=x" and "--=x", where no usable name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: ", argument);
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "-interfaces=a=b" gives the value "a=b". "-interfaces=" sets
    // an empty value and does not take the next argument.
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }

    const OptionDefinition* definition = findOption(name);
    if (definition == nullptr) {
      // Help ends parsing at once, so later arguments are not checked, but a usage error before it
      // wins.
      if (name == "help" || name == "h") return HelpRequested{};
      std::string shown = "-";
      shown += name;
      return usageError("flag provided but not defined: ", shown);
    }
    if (!hasValue) {
      if (next >= args.size()) {
        std::string shown = "-";
        shown += name;
        return usageError("flag needs an argument: ", shown);
      }
      // The next argument is the value even when it begins with a dash.
      value = args[next++];
    }
    // The -> binds tighter than .*, so this picks the member from the table row and then assigns
    // to it in options.
    options.*definition->value = std::string(value);
  }
  return options;
}

// The result has one more name than the list has commas: "eth0,,eth1" gives "eth0", "" and "eth1".
std::vector<std::string> splitInterfaceList(std::string_view list) {
  std::vector<std::string> names;
  size_t from = 0;
  while (true) {
    size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) {
      names.emplace_back(list.substr(from));
      return names;
    }
    names.emplace_back(list.substr(from, comma - from));
    // After a trailing comma this equals list.size(), where find reports nothing and substr yields
    // the last, empty name.
    from = comma + 1;
  }
}

CommandLineOptions parseCommandLineOrExit(int argc, char** argv, std::string_view autoDetectedInterfaces) {
  std::vector<std::string_view> args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  // A null entry becomes an empty argument, since a string_view must not be built from a null
  // pointer.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] == nullptr ? "" : argv[i]);

  CommandLine<CommandLineOptions> parsed = parseCommandLine(args, autoDetectedInterfaces);
  // A help request also counts as a successful parse, so the variant has to be checked as well.
  if (parsed && std::holds_alternative<CommandLineOptions>(*parsed)) {
    return std::get<CommandLineOptions>(std::move(*parsed));
  }
  std::string text = parsed ? std::string() : parsed.error().message + "\n";
  text += usageText(programNameOf(args), autoDetectedInterfaces);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(parsed ? 0 : usageErrorExitStatus);
}

}  // namespace ixsentry
