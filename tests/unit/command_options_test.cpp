/*
 * Runs ScanCommandOptions on writable copies of command tails and compares the texts and flags it
 * returns with a table of cases. An option not given is kept apart from one with an empty text
 * throughout. Two further tests look at the bytes left in the scanned buffer and at very long
 * texts.
 */
#include "job/command_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Text = std::optional<std::string>;

struct ScanCase {
    const char* name;
    std::string tail;
    Text service;
    Text valueName;
    Text valueData;
    bool logFailures;
    bool optionRepeated;
};

// Null and empty must not be mixed up: "/l" gives a null service, while "/s: /v:1" gives an empty
// one.
Text Read(const char* text) {
    return text != nullptr ? Text(text) : std::nullopt;
}

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanCommandOptionsTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanCommandOptionsTest, ScansTheTail) {
    const ScanCase& c = GetParam();
    // The scan writes into its input, so it can't be given the bytes of the case itself.
    std::vector<char> copy(c.tail.begin(), c.tail.end());
    copy.push_back('\0');

    const JobOptions options = ScanCommandOptions(copy.data());

    EXPECT_EQ(Read(options.service), c.service);
    // A row without a name expects the default name, not null.
    EXPECT_EQ(Read(options.valueName), c.valueName.value_or(kDefaultValueName));
    EXPECT_EQ(Read(options.valueData), c.valueData);
    EXPECT_EQ(options.logFailures, c.logFailures);
    EXPECT_EQ(options.optionRepeated, c.optionRepeated);
    // Texts are runs of the working copy itself, not copies.
    for (const char* text : {options.service, options.valueData}) {
        if (text != nullptr) {
            EXPECT_GE(text, copy.data());
            EXPECT_LE(text, copy.data() + c.tail.size());
        }
    }
}

const std::nullopt_t kAbsent = std::nullopt;

// Only a blank ends a text, but a prefix also counts inside one, past its first byte: "/v:a/s:b"
// gives the data "a/s:b" and the service "b", both from the same run, while "/s:/n:x" gives the
// service "/n:x" and no name. "/l" needs a blank or the end after it, but nothing before it, so
// "a/l" sets the flag and "/lx" doesn't.
INSTANTIATE_TEST_SUITE_P(
    Tails, ScanCommandOptionsTest,
    testing::Values(
        ScanCase{"Empty", "", kAbsent, kAbsent, kAbsent, false, false},
        ScanCase{"ServiceDataAndLog", "/s:nicdrv /v:0 /l", "nicdrv", kAbsent, "0", true, false},
        ScanCase{"AllThreeTexts", "/s:nicdrv /n:SpeedMode /v:10", "nicdrv", "SpeedMode", "10",
                 false, false},
        ScanCase{"RepeatedServiceKeepsFirst", "/s:a /s:b /v:1", "a", kAbsent, "1", false, true},
        ScanCase{"RepeatedDataKeepsFirst", "/v:1 /v:2", kAbsent, kAbsent, "1", false, true},
        ScanCase{"LogAlone", "/l", kAbsent, kAbsent, kAbsent, true, false},
        ScanCase{"LogFollowedByALetter", "/lx", kAbsent, kAbsent, kAbsent, false, false},
        ScanCase{"LogWithColonIsNoOption", "/l:x", kAbsent, kAbsent, kAbsent, false, false},
        ScanCase{"LogInsideAWord", "a/l", kAbsent, kAbsent, kAbsent, true, false},
        ScanCase{"TailEndsInPrefix", "/v:1 /s:", "", kAbsent, "1", false, false},
        ScanCase{"PrefixAlone", "/n:", kAbsent, "", kAbsent, false, false},
        ScanCase{"LoneSlashAtEnd", "/v:1 /", kAbsent, kAbsent, "1", false, false},
        ScanCase{"SlashAndLetterAtEnd", "/s", kAbsent, kAbsent, kAbsent, false, false},
        ScanCase{"PrefixInsideAWord", "/s:en /v:1", "en", kAbsent, "1", false, false},
        ScanCase{"PrefixInsideAnotherText", "/v:a/s:b", "b", kAbsent, "a/s:b", false, false},
        ScanCase{"FirstByteOfTextIsNeverAPrefix", "/s:/n:x", "/n:x", kAbsent, kAbsent, false,
                 false},
        ScanCase{"FirstByteBlankGivesEmptyText", "/s: /v:1", "", kAbsent, "1", false, false},
        ScanCase{"TwoBlanks", "/s:a  /v:b", "a", kAbsent, "b", false, false},
        ScanCase{"UpperCasePrefixesAreText", "/S:x /V:y /L", kAbsent, kAbsent, kAbsent, false,
                 false},
        ScanCase{"TabIsNotASeparator", "/s:a\tb", "a\tb", kAbsent, kAbsent, false, false},
        ScanCase{"QuotesHaveNoMeaning", "/s:\"a b\"", "\"a", kAbsent, kAbsent, false, false},
        ScanCase{"OtherLetterTakesNothing", "/x:1 /v:2", kAbsent, kAbsent, "2", false, false},
        ScanCase{"RepeatedPrefixScannedOnAsText", "/v:1 /v:/s:z", "z", kAbsent, "1", false, true},
        ScanCase{"RepeatedEmptyPrefix", "/s: /s:", "", kAbsent, kAbsent, false, true},
        ScanCase{"EightBitBytesAreText", "/s:\xe3\x83\x8d /v:\x82\xa0", "\xe3\x83\x8d", kAbsent,
                 "\x82\xa0", false, false}),
    [](const testing::TestParamInfo<ScanCase>& tested) { return std::string(tested.param.name); });

TEST(ScanCommandOptions, CutsEveryBlankOfTheWorkingCopy) {
    char copy[] = " /s:a  b /l ";
    ScanCommandOptions(copy);
    // Compared by length, since the first byte is already NUL. The blanks stood at 0, 5, 6, 8 and
    // 11 of the twelve bytes.
    EXPECT_EQ(std::string(copy, sizeof copy - 1), std::string("\0/s:a\0\0b\0/l\0", 12));
}

// 65536 is one more than a 16-bit count can hold, so a length kept in one would wrap to 0.
TEST(ScanCommandOptions, LongTail) {
    std::string tail = "/s:" + std::string(65536, 'x') + " /v:" + std::string(65536, 'y');
    const JobOptions options = ScanCommandOptions(tail.data());
    EXPECT_EQ(std::string(options.service), std::string(65536, 'x'));
    EXPECT_EQ(std::string(options.valueData), std::string(65536, 'y'));
}

}  // namespace
