/*
 * Checks how ParseCommandLine divides its arguments between the hive path and the tail, and which
 * ones it refuses. Tables of argument lists go through the parser, and the resulting action, path
 * and text are compared.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace {

using Action = CommandLine::Action;

TEST(ParseCommandLine, TakesTheHiveAndJoinsTheWordsWithSingleBlanks) {
    struct Case {
        std::vector<std::string> arguments;
        std::string hive;
        std::string tail;
    };
    // The first -- ends option parsing, so in the third case the second --hive is an ordinary
    // word. An empty argument still takes its place in the join: "" and /s:x give a tail with a
    // leading blank.
    for (const Case& c : {
             Case{{"--hive", "SYSTEM", "/s:a", "/v:0", "/l"}, "SYSTEM", "/s:a /v:0 /l"},
             Case{{"/s:a", "--hive=/mnt/SYSTEM", "/v:0"}, "/mnt/SYSTEM", "/s:a /v:0"},
             Case{{"--hive", "h", "--", "--hive", "/v:a b"}, "h", "--hive /v:a b"},
             Case{{"--hive", "h", "", "/s:x"}, "h", " /s:x"},
             Case{{"--hive", "h", "--", "-n"}, "h", "-n"},
             Case{{"--hive", "h"}, "h", ""},
         }) {
        const CommandLine command = ParseCommandLine(c.arguments);
        EXPECT_EQ(command.action, Action::kRun) << command.error;
        EXPECT_EQ(command.hivePath, c.hive);
        EXPECT_EQ(command.tail, c.tail);
    }
}

TEST(ParseCommandLine, RefusesWhatItDoesNotKnow) {
    // An option standing where the path belongs counts as a missing path: --hive --dry-run must
    // not take --dry-run for a file name.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"/s:a", "/v:0"},
             {"--hive"},
             {"--hive="},
             {"--hive", "a", "--hive", "b"},
             {"--hive", "a", "--force"},
             {"--hive", "a", "--help=x"},
             // A single dash is no word of the tail: -n meant as a dry run must not write.
             {"--hive", "a", "-n", "/s:E1G60", "/v:6"},
             {"--hive", "a", "-"},
             {"--hive", "--dry-run", "/s:a", "/v:0"},
             {"--hive=--verbose", "/s:a", "/v:0"},
         }) {
        EXPECT_EQ(ParseCommandLine(arguments).action, Action::kUsageError) << arguments.back();
    }
}

TEST(ParseCommandLine, HelpAndVersionNeedNoHive) {
    EXPECT_EQ(ParseCommandLine({"--help"}).action, Action::kHelp);
    EXPECT_EQ(ParseCommandLine({"/s:a", "--version"}).action, Action::kVersion);
}

}  // namespace
