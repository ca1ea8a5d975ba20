// Entry of the korva program: the command tree, the one form of a usage error and the exit
// status. User mode, single thread.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korva/commands.h"
#include "korva/interrupt.h"
#include "korva/live.h"
#include "korva_build_ids.h"

namespace {

// Everything printed must reach its reader: a full disk or a closed reader of
// standard output is a failure like any other.
int finishStdout(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::fprintf(stderr, "korva: standard output: write error: %s\n", std::strerror(error));
        return status == 0 ? 1 : status;
    }
    return status;
}

int usage(const std::string& what) {
    std::fprintf(stderr, "korva: %s (see --help)\n", what.c_str());
    return 2;
}

// Edit distance, for the suggestion after a misspelt command.
size_t distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The command words (korva midi send ...) checked before CLI11 sees them, so that a
// misspelt one is named with the nearest command instead of "A subcommand is required".
// Returns an empty string when the words are commands.
std::string checkCommandWords(CLI::App& app, const std::vector<std::string>& args) {
    CLI::App* level = &app;
    std::string path = "korva";
    for (const std::string& word : args) {
        if (level->get_subcommands({}).empty()) return {};
        if (word.empty() || word[0] == '-') return {};
        CLI::App* next = nullptr;
        std::string best;
        size_t bestDistance = 3;  // further than two edits is no suggestion
        for (CLI::App* c : level->get_subcommands({})) {
            if (c->get_name() == word) next = c;
            const size_t d = distance(word, c->get_name());
            if (d < bestDistance) bestDistance = d, best = c->get_name();
        }
        if (next == nullptr) {
            std::string line = "'" + word + "' is not a command of " + path;
            if (!best.empty()) line += "; did you mean '" + best + "'?";
            return line;
        }
        level = next;
        path += " " + word;
    }
    return {};
}

// Options every command takes may come before the command (korva --json info): they are moved
// behind the command words, where CLI11 takes them.
std::vector<std::string> commonOptionsLast(const std::vector<std::string>& args) {
    static const std::vector<std::string> withValue = {"--state", "--debug-level", "--seed"};
    static const std::vector<std::string> flags = {"--json", "--progress"};
    std::vector<std::string> front, moved;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string name = a.substr(0, a.find('='));
        if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
            moved.push_back(a);
        } else if (std::find(withValue.begin(), withValue.end(), name) != withValue.end()) {
            moved.push_back(a);
            if (name == a && i + 1 < args.size()) moved.push_back(args[++i]);
        } else {
            break;
        }
    }
    std::vector<std::string> out(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (out.empty()) return args;  // no command: CLI11 says a command is required
    out.insert(out.end(), moved.begin(), moved.end());
    return out;
}

// CLI11's own phrasing where ours reads differently.
std::string ourPhrasing(std::string what) {
    const std::string atMost = ": At Most 1 required but received ";
    const size_t at = what.find(atMost);
    if (at != std::string::npos)
        return what.substr(0, at) + ": given " + what.substr(at + atMost.size()) + " times; give it once";
    // CLI11 lists the arguments it did not expect last first.
    for (const std::string lead :
         {"The following arguments were not expected: ", "The following argument was not expected: "}) {
        if (what.rfind(lead, 0) != 0) continue;
        std::vector<std::string> words;
        std::string rest = what.substr(lead.size());
        for (size_t at = 0; at <= rest.size();) {
            const size_t space = std::min(rest.find(' ', at), rest.size());
            words.push_back(rest.substr(at, space - at));
            at = space + 1;
        }
        std::string line;
        for (auto it = words.rbegin(); it != words.rend(); ++it) line += (line.empty() ? "" : " ") + *it;
        return line + ": not an option or argument of this command";
    }
    const std::string subcommand = "A subcommand is required";
    if (what.rfind(subcommand, 0) == 0) return "a command is required";
    return what;
}

// The command a command line names, as deep as its words go.
CLI::App* commandOf(CLI::App& app, const std::vector<std::string>& args) {
    CLI::App* level = &app;
    for (const std::string& word : args) {
        CLI::App* next = nullptr;
        for (CLI::App* c : level->get_subcommands({}))
            if (c->get_name() == word) next = c;
        if (next == nullptr) break;
        level = next;
    }
    return level;
}

// CLI11's "Could not convert: --rate = -1" as ours: the option, the value, what it takes and the
// range its help gives.
std::string conversionPhrasing(CLI::App& app, const std::vector<std::string>& args, const std::string& what) {
    const std::string lead = "Could not convert: ";
    const size_t eq = what.find(" = ");
    if (what.rfind(lead, 0) != 0 || eq == std::string::npos) return what;
    const std::string name = what.substr(lead.size(), eq - lead.size());
    const std::string value = what.substr(eq + 3);
    const CLI::Option* opt = commandOf(app, args)->get_option_no_throw(name);
    if (opt == nullptr) return name + " " + value + ": not a value it takes";
    const std::string type = opt->get_type_name();
    const std::string kind = type.rfind("UINT", 0) == 0    ? "not a whole number of 0 or more"
                             : type.rfind("INT", 0) == 0   ? "not a whole number"
                             : type.rfind("FLOAT", 0) == 0 ? "not a number"
                                                           : "not a value it takes";
    return name + " " + value + ": " + kind + " (" + opt->get_description() + ")";
}

// --help: no default shown for what must be given, and plain words for CLI11's type names.
void tidyHelp(CLI::App& app) {
    for (CLI::Option* opt : app.get_options())
        if (opt->get_required()) opt->default_str("");
    for (CLI::App* sub : app.get_subcommands({})) tidyHelp(*sub);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"korva: tools for the Korva USB audio interface, its firmware and its wire formats"};
    app.option_defaults()->always_capture_default();  // every --help shows the defaults
    app.require_subcommand(1);
    char version[96];
    std::snprintf(version, sizeof version, "korva %s (driver 2.3, built-in firmware release %04X)",
                  korvatool::kToolVersion, static_cast<unsigned>(korvaids::kFirmwareVersion));
    app.set_version_flag("--version", std::string(version));
    app.footer(korvatool::limitsFooter());
    // Subcommands take the formatter they are made with.
    auto formatter = std::make_shared<CLI::Formatter>();
    formatter->label("REQUIRED", "(required)");
    app.formatter(formatter);
    korvatool::addFirmwareCommands(app);
    korvatool::addWireCommands(app);
    korvatool::addDeviceCommands(app);
    korvatool::addSystemCommands(app);
    korvatool::addAudioCommands(app);
    korvatool::addDemoCommand(app);
    korvatool::addLiveCommands(app);
#if KORVA_HAVE_JACK
    korvatool::addJackCommand(app);
#endif
    tidyHelp(app);
    korvatool::installInterruptHandler();
    std::vector<std::string> args(argv + 1, argv + argc);
    args = commonOptionsLast(args);
    try {
        const std::string misspelt = checkCommandWords(app, args);
        if (!misspelt.empty()) return usage(misspelt);
        std::vector<const char*> line = {argv[0]};
        for (const std::string& a : args) line.push_back(a.c_str());
        app.parse(static_cast<int>(line.size()), line.data());
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return finishStdout(app.exit(e));  // --help, --version
        std::string what = conversionPhrasing(app, args, ourPhrasing(e.what()));
        if (what == "a command is required") {
            // Which command needs one, and the ones it has.
            CLI::App* level = commandOf(app, args);
            std::string names;
            for (CLI::App* c : level->get_subcommands({}))
                names += (names.empty() ? "" : ", ") + c->get_name();
            std::string path;
            for (const std::string& word : args) {
                if (word.empty() || word[0] == '-') break;
                path += (path.empty() ? "" : " ") + word;
            }
            what = (path.empty() ? "" : path + ": ") + "a command is required: " + names;
        }
        return usage(what);
    } catch (const korvatool::UsageError& e) {
        return usage(e.what());
    } catch (const korvatool::ToolError& e) {
        std::fflush(stdout);  // what the command printed comes before why it failed
        std::fprintf(stderr, "korva: %s\n", e.what());
        return finishStdout(1);
    } catch (const korvatool::Interrupted& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "korva: %s\n", e.what());
        return finishStdout(128 + e.signal);
    } catch (const std::exception& e) {
        // Nothing a command does should end here; if it does, still one line and a failure.
        std::fprintf(stderr, "korva: %s\n", e.what());
        return finishStdout(1);
    }
    return finishStdout(0);
}
