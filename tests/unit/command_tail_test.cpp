/*
 * Checks where the arguments begin in a full command line, given as a table of lines with the tail
 * expected from each. The tail must match in its text and also in its place within the line.
 */
#include "framework/command_tail.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TailCase {
    const char* name;
    std::string commandLine;
    std::string tail;
};

void PrintTo(const TailCase& c, std::ostream* os) {
    *os << c.name;
}

class CutCommandTailTest : public testing::TestWithParam<TailCase> {};

TEST_P(CutCommandTailTest, SkipsTheProgramNameAndTheBytesAfterIt) {
    const TailCase& c = GetParam();
    const char* tail = CutCommandTail(c.commandLine.c_str());
    EXPECT_EQ(std::string(tail), c.tail);
    // Always a suffix of the line itself, never a copy.
    EXPECT_EQ(tail, c.commandLine.c_str() + (c.commandLine.size() - c.tail.size()));
}

// An opening quote makes the name run to the next quote, or to the end of the line if there is
// none. Otherwise the name ends at the first blank or control byte, and a quote inside it means
// nothing. Further bytes up to the blank are then skipped. Bytes such as 0xe9 have to be compared
// as unsigned, or they would count as control bytes and end the name early.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, CutCommandTailTest,
    testing::Values(TailCase{"Unquoted", "AdapterValue.exe /s:nicdrv /v:0", "/s:nicdrv /v:0"},
                    TailCase{"QuotedWithBlanks",
                             "\"C:\\Program Files\\AdapterValue.exe\" \t /s:a  /v:b", "/s:a  /v:b"},
                    TailCase{"QuotedThenTextAtOnce", "\"a b\"c /s:x", "c /s:x"},
                    TailCase{"QuoteNeverCloses", "\"C:\\Tools\\AdapterValue.exe /s:x", ""},
                    TailCase{"QuoteInsideUnquotedName", "C:\\a\"b c\" /s:x", "c\" /s:x"},
                    TailCase{"UnquotedEndsAtControlByte", "prog\x01/s:x", "/s:x"},
                    TailCase{"ControlBytesSkipped", "prog \x01\x02\x1f\x20\t\r\n/s:x \t",
                             "/s:x \t"},
                    TailCase{"HighBytesAreText", "prog \x81\xff", "\x81\xff"},
                    TailCase{"HighByteInName", "pr\xe9og /s:x", "/s:x"},
                    TailCase{"NameOnly", "AdapterValue.exe", ""},
                    TailCase{"NameAndBlanks", "AdapterValue.exe   ", ""},
                    TailCase{"EmptyQuotes", "\"\" /l", "/l"}, TailCase{"EmptyLine", "", ""},
                    TailCase{"LeadingBlankMeansEmptyName", " /s:x", "/s:x"}),
    [](const testing::TestParamInfo<TailCase>& tested) { return std::string(tested.param.name); });

// Kept out of the table, whose test builds a std::string from the tail and can't do so from null.
TEST(CutCommandTail, NullStaysNull) {
    EXPECT_EQ(CutCommandTail(nullptr), nullptr);
}

}  // namespace
