/*
 * Checks what WriteFailedLog leaves on disk when it writes through a backend's LogFile. A case
 * builds the file with GetParam().make(), hands it to WriteFailedLog and then looks at
 * kFailedLogName in the current directory. Contents are compared byte for byte, so the closing NUL
 * and the remains of older contents count.
 */
#include "tests/support/log_file_contract.h"

#include <filesystem>

#include "job/failed_log.h"

namespace {

// The length is passed because a string built from the literal alone would stop at the NUL: 55
// characters of text and the NUL make 56.
const std::string kBadCommandLine("bad commandline / s:NULL / n:LogLinkStateEvent / v:NULL\0", 56);

JobOptions LoggedBadCommandLine() {
    JobOptions options;
    options.valueName = kDefaultValueName;
    options.logFailures = true;
    return options;
}

}  // namespace

TEST_P(LogFileContract, CreatesTheFileEndingRightAfterTheNul) {
    const auto file = GetParam().make();
    WriteFailedLog("bad commandline", LoggedBadCommandLine(), *file);
    EXPECT_EQ(directory_.Read(kFailedLogName), kBadCommandLine);
}

TEST_P(LogFileContract, OverALongerFileKeepsItsStaleTail) {
    const std::string old(200, '#');
    directory_.Write(kFailedLogName, old);
    const auto file = GetParam().make();
    WriteFailedLog("bad commandline", LoggedBadCommandLine(), *file);
    // The record covers the first 56 of the 200 bytes; the other 144 must still be '#', so opening
    // may not truncate.
    EXPECT_EQ(directory_.Read(kFailedLogName),
              kBadCommandLine + old.substr(kBadCommandLine.size()));
}

TEST_P(LogFileContract, ASecondRecordLiesOverTheFirst) {
    const auto file = GetParam().make();
    JobOptions options = LoggedBadCommandLine();
    options.service = "nicdrv";
    options.valueData = "0";
    WriteFailedLog("inputed value wrong", options, *file);
    WriteFailedLog("search registory not found", options, *file);
    const std::string second = "search registory not found / s:nicdrv / n:LogLinkStateEvent / v:0";
    const std::string first = "inputed value wrong / s:nicdrv / n:LogLinkStateEvent / v:0";
    // The texts are 65 and 58 characters long, so the second covers the first and its NUL. A
    // shorter one would leave a tail behind it.
    ASSERT_GT(second.size(), first.size());
    EXPECT_EQ(directory_.Read(kFailedLogName), second + '\0');
}

TEST_P(LogFileContract, NothingIsCreatedWhenLoggingIsOff) {
    const auto file = GetParam().make();
    JobOptions options = LoggedBadCommandLine();
    options.logFailures = false;
    WriteFailedLog("bad commandline", options, *file);
    EXPECT_FALSE(std::filesystem::exists(kFailedLogName));
}

TEST_P(LogFileContract, TheRecordIsLostWhileAnotherHolderHasTheFile) {
    directory_.Write(kFailedLogName, "held");
    {
        // The token must last through the write and be gone before the file is read, hence the
        // inner block.
        const auto hold = GetParam().holdExclusively(kFailedLogName);
        ASSERT_TRUE(hold);
        const auto file = GetParam().make();
        WriteFailedLog("bad commandline", LoggedBadCommandLine(), *file);
    }
    EXPECT_EQ(directory_.Read(kFailedLogName), "held");
    // Once the holder is gone the next record arrives.
    const auto file = GetParam().make();
    WriteFailedLog("bad commandline", LoggedBadCommandLine(), *file);
    EXPECT_EQ(directory_.Read(kFailedLogName), kBadCommandLine);
}

TEST_P(LogFileContract, ADirectoryInTheWayLosesTheRecordQuietly) {
    std::filesystem::create_directory(kFailedLogName);
    const auto file = GetParam().make();
    WriteFailedLog("bad commandline", LoggedBadCommandLine(), *file);
    EXPECT_TRUE(std::filesystem::is_directory(kFailedLogName));
}
