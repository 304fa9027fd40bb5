#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mistvane {

// One option of a program's command line.
struct CommandOption {
    std::string_view name;   // "--preview"
    std::string_view value;  // the value's placeholder ("PATH"); empty for a flag
    std::string_view help;
};

// A program's command line, read before anything else starts (no display needed): the
// program's options plus --help and --version. An unknown option, a missing value or a wrong
// number of operands is refused with a message.
class CommandLine {
  public:
    enum class Outcome { run, help, version, invalid };

    // `usage` follows the program name in the usage line ("[OPTION]... IN.png OUT.png");
    // `summary` is the help's first paragraph; `operands` bounds the arguments that are not
    // options.
    CommandLine(std::string program, std::string usage, std::string summary,
                std::vector<CommandOption> options, std::size_t minOperands = 0,
                std::size_t maxOperands = 0);

    Outcome parse(const std::vector<std::string>& arguments);
    Outcome parse(int argc, char** argv);

    bool has(std::string_view option) const;
    std::optional<std::string> value(std::string_view option) const;
    const std::vector<std::string>& operands() const { return operands_; }
    const std::string& error() const { return error_; }

    std::string helpText() const;
    std::string versionText() const;

    // For help and version: prints the text on standard output and returns 0; for a refused
    // command line: prints the error and a hint on standard error and returns 2; absent when
    // the program should run.
    std::optional<int> finish(Outcome outcome) const;

  private:
    const CommandOption* find(std::string_view name) const;

    std::string program_;
    std::string usage_;
    std::string summary_;
    std::vector<CommandOption> options_;
    std::size_t minOperands_;
    std::size_t maxOperands_;
    std::vector<std::pair<std::string, std::string>> given_;
    std::vector<std::string> operands_;
    std::string error_;
};

}  // namespace mistvane
