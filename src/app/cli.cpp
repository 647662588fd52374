/*
 * Turns the argument list into exactly one outcome: help, the version line, an error, the
 * configuration check or the normal action. Parsing only records what was given, keeping long and
 * short forms apart, and prints nothing. The runner then merges the two forms, rejects conflicts
 * and picks the outcome by a fixed precedence. Errors are collected in one optional text, which
 * also decides the exit status. The option table drives both the parser and the help page, so the
 * two stay in step.
 */
#include "app/cli.h"

#include <algorithm>
#include <optional>

#include "common/strings.h"

namespace proxy {

namespace {

constexpr std::string_view kName = "zel-request-signer";
constexpr std::string_view kUsage = "ZEL reverse proxy for signing http requests.";
constexpr std::string_view kHelpCommandUsage = "Shows a list of commands or help for one command";

struct FlagSpec {
  std::string_view longName;
  std::string_view shortName;
  bool takesValue;
  std::string_view usage;
};

// Order matters: it is the order of the help page and of the two-forms check.
// An option with no short form has "" as its short name.
constexpr FlagSpec kFlags[] = {
    {"config", "c", true, "YAML configuration file"},
    {"ping", "p", false, "Set if you want to fire a test request to the configured target"},
    {"check-config", "", false, "Check the configuration, credential, endpoint and token file, then exit"},
    {"help", "h", false, "show help"},
    {"version", "v", false, "print the version"},
};
// Also serves as the "no such option" index in parse, since valid indexes stop one below it.
constexpr size_t kFlagCount = std::size(kFlags);
// These values index kFlags and the arrays sized by it, so their order must be changed together
// with the table.
enum FlagIndex : size_t { ConfigFlag, PingFlag, CheckConfigFlag, HelpFlag, VersionFlag };

// What was given for one form (long or short name) of one option.
struct Given {
  // Tells an absent option from one given with an empty value, as in "--config=".
  bool seen = false;
  std::string text;  // value options
  bool on = false;   // switches
};

struct Parsed {
  // Repeating the same form overwrites its entry, so the last one counts; only a mix of both forms
  // is a conflict.
  Given forms[kFlagCount][2];  // [option][0 long, 1 short]
  std::vector<std::string> positional;
  std::optional<std::string> error;
};

// Options come first; the first word that is not an option (or a lone "--",
// which is dropped) ends them. On an error the options read so far are kept.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A lone "-" or an empty word is too short to be an option and becomes the first positional
    // word.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    // Rejects words such as "---x" and "--=x". It also guarantees a non-empty name, which the
    // lookup below depends on.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.error = "bad flag syntax: " + word;
      return p;
    }
    // Moves on before the value is handled, so args[i] below is the word after the option.
    ++i;
    std::optional<std::string> attached;
    // Only the first "=" splits: "--config=a=b" gives the name "config" and the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      attached = name.substr(eq + 1);
      name.resize(eq);
    }
    size_t option = kFlagCount;
    int form = 0;
    // The number of dashes plays no part, so "-config" and "--c" work as well. The empty short
    // name of check-config cannot match, because the name is never empty here.
    for (size_t f = 0; f < kFlagCount; ++f) {
      if (name == kFlags[f].longName) {
        option = f;
        form = 0;
      } else if (name == kFlags[f].shortName) {
        option = f;
        form = 1;
      }
    }
    if (option == kFlagCount) {
      p.error = "flag provided but not defined: -" + name;
      return p;
    }
    Given& g = p.forms[option][form];
    if (kFlags[option].takesValue) {
      // The next word is taken even if it starts with a dash: "-c -p" sets the path to "-p" and
      // leaves ping off.
      if (!attached && i < args.size()) attached = args[i++];
      if (!attached) {
        p.error = "flag needs an argument: -" + name;
        return p;
      }
      g.text = *attached;
    } else if (attached) {
      // A switch takes a value only through "=". In "--ping false" the word "false" ends the
      // options and becomes positional.
      std::optional<bool> truth = parseBool(*attached);
      if (!truth) {
        p.error = "invalid boolean value \"" + *attached + "\" for -" + name + ": parse error";
        return p;
      }
      g.on = *truth;
    } else {
      g.on = true;
    }
    g.seen = true;
  }
  p.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

// The start path's last element, as the help page names the program.
std::string baseName(const std::vector<std::string>& argv) {
  // Trailing slashes are dropped before the cut, so "/opt/x/" gives "x", while a path of only
  // slashes gives "/".
  if (argv.empty() || argv[0].empty()) return std::string(kName);
  std::string path = argv[0];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && path.size() > 1) path = path.substr(slash + 1);
  return path.empty() ? std::string(kName) : path;
}

// Lines of "   <cell>\t<text>", with the text column aligned two blanks after
// the widest cell.
void writeTable(std::ostream& out, const std::vector<std::pair<std::string, std::string_view>>& rows) {
  // The width must be known before the first row is written, hence two passes. It counts bytes,
  // which equals columns only for ASCII cells.
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& row : rows) {
    out << "   " << row.first << std::string(width - row.first.size() + 2, ' ') << row.second << "\n";
  }
}

void showAppHelp(std::ostream& out, const std::string& startName, const std::string& version) {
  out << "NAME:\n   " << kName << " - " << kUsage << "\n\n";
  out << "USAGE:\n   " << startName << " [global options] command [command options] [arguments...]\n\n";
  out << "VERSION:\n   " << version << "\n\n";
  out << "COMMANDS:\n";
  writeTable(out, {{"help, h", kHelpCommandUsage}});
  out << "\nGLOBAL OPTIONS:\n";
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const FlagSpec& f : kFlags) {
    // The placeholder follows both forms, giving for example "--config value, -c value".
    std::string placeholder = f.takesValue ? " value" : "";
    std::string forms = "--" + std::string(f.longName) + placeholder;
    if (!f.shortName.empty()) forms += ", -" + std::string(f.shortName) + placeholder;
    rows.emplace_back(forms, f.usage);
  }
  writeTable(out, rows);
}

void showHelpCommandHelp(std::ostream& out, const std::string& startName) {
  out << "NAME:\n   " << startName << " help - " << kHelpCommandUsage << "\n\n";
  out << "USAGE:\n   " << startName << " help [command]\n";
}

}  // namespace

std::string effectiveVersion(std::string_view version) {
  return version.empty() ? std::string("0.1.0-SNAPSHOT") : std::string(version);
}

int runCli(const std::vector<std::string>& argv, std::ostream& out, std::string_view version,
           const std::function<void(const std::string& configPath, bool ping)>& action,
           const std::function<int(const std::string& configPath)>& check) {
  const std::string startName = baseName(argv);
  const std::string versionText = effectiveVersion(version);
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());

  Parsed p = parse(args);

  // Both forms of one option would leave it ambiguous which value counts.
  std::optional<std::string> error;
  Given value[kFlagCount];
  // Conflicts are looked for even after a parse error, and win over it: "--ping -p --nope" reports
  // the two forms, not the unknown option. The loop stops at the first conflict.
  for (size_t f = 0; f < kFlagCount && !error; ++f) {
    const Given& longForm = p.forms[f][0];
    const Given& shortForm = p.forms[f][1];
    if (longForm.seen && shortForm.seen) {
      error = "Cannot use two forms of the same flag: " + std::string(kFlags[f].shortName) + " " +
              std::string(kFlags[f].longName);
    }
    // When neither form was given this copies an untouched entry, which means empty text and
    // switch off.
    value[f] = longForm.seen ? longForm : shortForm;
  }

  if (error) {
    out << *error << "\n";
    showAppHelp(out, startName, versionText);
  } else if (p.error) {
    // Copying the parse error into error is what makes the exit status 1 below.
    error = p.error;
    out << "Incorrect Usage. " << *error << "\n\n";
    showAppHelp(out, startName, versionText);
  } else if (value[HelpFlag].on) {
    // The value of the switch is tested, not its presence, so "--help=false" does not show the
    // page.
    showAppHelp(out, startName, versionText);
  } else if (value[VersionFlag].on) {
    out << kName << " version " << versionText << "\n";
  } else if (!p.positional.empty() && (p.positional[0] == "help" || p.positional[0] == "h")) {
    if (p.positional.size() < 2) {
      showAppHelp(out, startName, versionText);
    } else if (p.positional[1] == "help" || p.positional[1] == "h") {
      showHelpCommandHelp(out, startName);
    } else {
      // Nothing is printed here, so this error appears once, through the common exit below.
      error = "No help topic for '" + p.positional[1] + "'";
    }
  } else if (value[CheckConfigFlag].on && check) {
    // Reached only if a check function was supplied; without one, --check-config falls through to
    // the normal action.
    return check(value[ConfigFlag].text);
  } else {
    // Positional words other than the help command do not stop the action and are not passed to
    // it.
    action(value[ConfigFlag].text, value[PingFlag].on);
  }

  if (error) {
    out << *error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace proxy
