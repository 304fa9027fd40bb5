/*
 * Checks how a small sample command line is parsed, which values and operands it keeps, and which
 * texts and exit statuses it gives. Each parse returns an outcome, and the error text, options and
 * operands are then read from the same object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CommandLine.h"
#include "common/Version.h"

namespace mistvane {
namespace {

// Accepts from zero to two operands. An empty value name makes --flag a plain switch, while PATH
// makes --path require a value.
CommandLine program() {
    return CommandLine("prog", "[OPTION]... IN OUT", "Does things.",
                       {{"--flag", "", "a flag"}, {"--path", "PATH", "a value"}}, 0, 2);
}

TEST(CommandLine, OutcomesOfArgumentLists) {
    using O = CommandLine::Outcome;
    struct Case {
        std::vector<std::string> arguments;
        O outcome;
        const char* error;  // a piece of the refusal, for invalid ones
    };
    // Parsing goes on after --help, so a later unknown option still makes the list invalid. After
    // "--" everything is an operand, even "--flag", and a lone "-" is an operand too.
    const Case cases[] = {
        {{}, O::run, ""},
        {{"--flag", "a", "b"}, O::run, ""},
        {{"--help"}, O::help, ""},
        {{"-h"}, O::help, ""},
        {{"--version"}, O::version, ""},
        // Help wins over everything after it that is still an option, as users expect.
        {{"--version", "--help"}, O::help, ""},
        {{"--bogus"}, O::invalid, "unknown option '--bogus'"},
        {{"-x"}, O::invalid, "unknown option '-x'"},
        // Qt's own single-dash options are not ours either.
        {{"-platform", "xcb"}, O::invalid, "unknown option '-platform'"},
        {{"--help", "--bogus"}, O::invalid, "'--bogus'"},
        {{"--path"}, O::invalid, "needs a value"},
        {{"--flag=1"}, O::invalid, "takes no value"},
        {{"a", "b", "c"}, O::invalid, "unexpected argument 'c'"},
        {{"--", "--flag"}, O::run, ""},
        {{"-"}, O::run, ""},
    };
    for (const auto& c : cases) {
        CommandLine line = program();
        EXPECT_EQ(line.parse(c.arguments), c.outcome) << testing::PrintToString(c.arguments);
        // For valid cases the expected piece is empty, and an empty string is found in any text,
        // so this checks only the refusals.
        EXPECT_NE(line.error().find(c.error), std::string::npos) << line.error();
    }
}

TEST(CommandLine, ValuesFlagsAndOperands) {
    CommandLine line = program();
    ASSERT_EQ(line.parse({"in", "--path", "/a", "--flag", "--path=/b c", "out"}),
              CommandLine::Outcome::run);
    EXPECT_TRUE(line.has("--flag"));
    EXPECT_FALSE(line.has("--other"));
    EXPECT_EQ(line.value("--path"), "/b c") << "the last one given counts";
    EXPECT_EQ(line.operands(), (std::vector<std::string>{"in", "out"}));
    // A value that looks like an option is still the value.
    ASSERT_EQ(line.parse({"--path", "--flag"}), CommandLine::Outcome::run);
    EXPECT_EQ(line.value("--path"), "--flag");
    // Also shows that a new parse forgets the flag set by the earlier one.
    EXPECT_FALSE(line.has("--flag"));

    CommandLine needsTwo("p", "", "", {}, 2, 2);
    EXPECT_EQ(needsTwo.parse({"a"}), CommandLine::Outcome::invalid);
    EXPECT_EQ(needsTwo.error(), "missing operand");
    // The operand count is not enforced once help is asked for.
    EXPECT_EQ(needsTwo.parse({"--help"}), CommandLine::Outcome::help) << "help needs no operands";
}

TEST(CommandLine, HelpAndVersionTexts) {
    const CommandLine line = program();
    const std::string help = line.helpText();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(help.rfind("Usage: prog [OPTION]... IN OUT\nDoes things.\n", 0), 0u) << help;
    for (const char* piece :
         {"  --flag ", "  --path PATH ", "a value\n", "  -h, --help ", "  --version "}) {
        EXPECT_NE(help.find(piece), std::string::npos) << piece << " in\n" << help;
    }
    EXPECT_EQ(line.versionText(), std::string("prog ") + kVersion + "\n");
    EXPECT_STRNE(kVersion, "");
    // No value means that the program should carry on; otherwise the value is the exit status, 2
    // for a usage error.
    EXPECT_EQ(line.finish(CommandLine::Outcome::run), std::nullopt);
    EXPECT_EQ(line.finish(CommandLine::Outcome::invalid), 2);
}

}  // namespace
}  // namespace mistvane
