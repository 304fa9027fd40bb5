/*
 * Turns a program's arguments into one of four outcomes, and that outcome into printed text and an
 * exit status. Each parse clears the lists of given options and operands and fills them again, so
 * the lookups answer for the latest parse. A refused parse keeps its message for the closing step
 * to print, and may leave the lists partly filled. The program goes on only when that closing step
 * returns no value.
 */
#include "common/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/Version.h"

namespace mistvane {

namespace {

// Kept apart from the program's own options: the parser matches these two before it searches the
// table, so a table entry with either name is not reached.
constexpr CommandOption kHelp{"--help", "", "show this help and exit"};
constexpr CommandOption kVersionOption{"--version", "", "show the version and exit"};

}  // namespace

// The maximum is raised to at least the minimum: a minimum of 2 with the default maximum of 0
// gives exactly 2 operands. The options hold string views, so the text behind them must outlive
// this object.
CommandLine::CommandLine(std::string program, std::string usage, std::string summary,
                         std::vector<CommandOption> options, std::size_t minOperands,
                         std::size_t maxOperands)
    : program_(std::move(program)),
      usage_(std::move(usage)),
      summary_(std::move(summary)),
      options_(std::move(options)),
      minOperands_(minOperands),
      maxOperands_(std::max(minOperands, maxOperands)) {}

const CommandOption* CommandLine::find(std::string_view name) const {
    for (const auto& option : options_) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

CommandLine::Outcome CommandLine::parse(int argc, char** argv) {
    // Skips the program name. With argc 3 the range is argv + 1 to argv + 3; with argc 0 both ends
    // are argv, which gives an empty list.
    return parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0)));
}

CommandLine::Outcome CommandLine::parse(const std::vector<std::string>& arguments) {
    given_.clear();
    operands_.clear();
    error_.clear();
    bool help = false;
    bool version = false;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone '-' is shorter than 2 characters, so it counts as an operand, as does an empty
        // argument. After '--' every argument does, even one that starts with a dash.
        if (optionsEnd || argument.size() < 2 || argument[0] != '-') {
            operands_.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnd = true;
            continue;
        }
        // Only noted here, so a bad option later in the line is still refused. After the loop,
        // help wins over version, and both skip the operand count.
        if (argument == "-h" || argument == kHelp.name) {
            help = true;
            continue;
        }
        if (argument == kVersionOption.name) {
            version = true;
            continue;
        }
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const CommandOption* option = find(name);
        if (option == nullptr || !name.starts_with("--")) {
            error_ = "unknown option '" + argument + "'";
            return Outcome::invalid;
        }
        if (option->value.empty()) {
            if (equals != std::string::npos) {
                error_ = "option '" + name + "' takes no value";
                return Outcome::invalid;
            }
            given_.emplace_back(name, std::string());
            continue;
        }
        if (equals != std::string::npos) {
            given_.emplace_back(name, argument.substr(equals + 1));
        } else if (i + 1 < arguments.size()) {
            // Takes the next argument whatever it looks like, so '--' or an option name can become
            // a value; the increment keeps the loop from reading it again.
            given_.emplace_back(name, arguments[++i]);
        } else {
            error_ = "option '" + name + "' needs a value (" + std::string(option->value) + ")";
            return Outcome::invalid;
        }
    }
    if (help) {
        return Outcome::help;
    }
    if (version) {
        return Outcome::version;
    }
    if (operands_.size() < minOperands_ || operands_.size() > maxOperands_) {
        // The first surplus operand is named: with a maximum of 1 and three operands, that is
        // index 1.
        error_ = operands_.size() < minOperands_
                     ? std::string("missing operand")
                     : "unexpected argument '" + operands_[maxOperands_] + "'";
        return Outcome::invalid;
    }
    return Outcome::run;
}

bool CommandLine::has(std::string_view option) const {
    return std::ranges::any_of(given_, [option](const auto& g) { return g.first == option; });
}

std::optional<std::string> CommandLine::value(std::string_view option) const {
    // The last one given counts, as with most programs.
    for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
        if (it->first == option) {
            return it->second;
        }
    }
    return std::nullopt;
}

std::string CommandLine::helpText() const {
    std::string text = "Usage: " + program_ + (usage_.empty() ? "" : " " + usage_) + "\n" +
                       summary_ + "\n\nOptions:\n";
    std::vector<CommandOption> all = options_;
    all.push_back(CommandOption{"-h, --help", "", kHelp.help});
    all.push_back(kVersionOption);
    std::size_t width = 0;
    for (const auto& option : all) {
        width = std::max(width,
                         option.name.size() + (option.value.empty() ? 0 : option.value.size() + 1));
    }
    for (const auto& option : all) {
        std::string left(option.name);
        if (!option.value.empty()) {
            left += " ";
            left += option.value;
        }
        // The width is that of the longest left column, so the subtraction cannot wrap. If
        // '--preview PATH' (14) is the longest, '-h, --help' (10) gets 14 - 10 + 2 = 6 spaces.
        text += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(option.help) +
                "\n";
    }
    return text;
}

std::string CommandLine::versionText() const {
    return program_ + " " + kVersion + "\n";
}

std::optional<int> CommandLine::finish(Outcome outcome) const {
    switch (outcome) {
        case Outcome::run:
            return std::nullopt;
        case Outcome::help: {
            const std::string text = helpText();
            std::fwrite(text.data(), 1, text.size(), stdout);
            return 0;
        }
        case Outcome::version: {
            const std::string text = versionText();
            std::fwrite(text.data(), 1, text.size(), stdout);
            return 0;
        }
        case Outcome::invalid:
            std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n",
                         program_.c_str(), error_.c_str(), program_.c_str());
            return 2;
    }
    return 2;
}

}  // namespace mistvane
