/*
 * Pins the text of a failure record and the way it reaches the log. The formatting tests go
 * through Format, which runs FormatFailedRecord on a fixed buffer and returns just the reported
 * length, so texts compare without the NUL. The writing tests hand WriteFailedLog an in-memory
 * file that notes the names opened, the records and the closes.
 */
#include "job/failed_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/memory_log_file.h"

namespace {

JobOptions Options(const char* service, const char* valueData, bool logFailures = true) {
    JobOptions options;
    options.service = service;
    options.valueName = kDefaultValueName;
    options.valueData = valueData;
    options.logFailures = logFailures;
    return options;
}

std::string Format(const char* message, const JobOptions& options) {
    char buffer[kRecordBufferSize];
    const std::size_t length = FormatFailedRecord(message, options, buffer);
    // The returned length leaves out the NUL, so the NUL must sit at exactly that index. A cut
    // record has to return 255, not the length it would have had uncut.
    EXPECT_EQ(buffer[length], '\0');
    return std::string(buffer, length);
}

TEST(FormatFailedRecord, AbsentFieldsPrintNullAndEmptyOnesNothing) {
    EXPECT_EQ(Format("bad commandline", Options(nullptr, nullptr)),
              "bad commandline / s:NULL / n:LogLinkStateEvent / v:NULL");
    EXPECT_EQ(Format("search registory not found", Options("", "")),
              "search registory not found / s: / n:LogLinkStateEvent / v:");
    JobOptions named = Options("nicdrv", "0");
    named.valueName = "SpeedMode";
    EXPECT_EQ(Format("inputed value wrong", named),
              "inputed value wrong / s:nicdrv / n:SpeedMode / v:0");
}

TEST(FormatFailedRecord, CutsALongRecordTo255Characters) {
    const std::string service(300, 's');
    const std::string record = Format("search registory not found", Options(service.c_str(), "0"));
    EXPECT_EQ(record.size(), 255u);
    // The text before the service takes 31 characters, so 224 of the 300 letters survive and the
    // n: and v: parts drop out.
    EXPECT_EQ(record, ("search registory not found / s:" + service).substr(0, 255));

    // Exactly 255 characters fit whole; one more is cut.
    const std::string head = "m / s: / n:LogLinkStateEvent / v:";
    // head is 33 characters long, which leaves 222 for the data.
    const std::string data(255 - head.size(), 'v');
    EXPECT_EQ(Format("m", Options("", data.c_str())), head + data);
    const std::string longer = data + "w";
    EXPECT_EQ(Format("m", Options("", longer.c_str())), head + data);
}

TEST(FormatFailedRecord, HugeTextsStayInsideTheBuffer) {
    const std::string huge(65536, 'x');
    // The message alone fills the record, so no separator shows.
    EXPECT_EQ(Format(huge.c_str(), Options(huge.c_str(), huge.c_str())), huge.substr(0, 255));
}

TEST(WriteFailedLog, WritesOneRecordAndItsNulAtTheStart) {
    MemoryLogFile file;
    WriteFailedLog("bad commandline", Options(nullptr, nullptr), file);
    ASSERT_EQ(file.opened, std::vector<std::string>{"failed.log"});
    // 55 characters and the NUL make 56. The length is passed because a string built from the
    // literal alone would stop before the NUL.
    EXPECT_EQ(file.records, std::vector<std::string>{std::string(
                                "bad commandline / s:NULL / n:LogLinkStateEvent / v:NULL\0", 56)});
    EXPECT_EQ(file.closes, 1);
}

TEST(WriteFailedLog, WithoutTheFlagTheFileIsNotEvenOpened) {
    MemoryLogFile file;
    WriteFailedLog("bad commandline", Options(nullptr, nullptr, false), file);
    EXPECT_TRUE(file.opened.empty());
    EXPECT_TRUE(file.records.empty());
}

TEST(WriteFailedLog, AFileThatCannotBeOpenedLosesTheRecord) {
    MemoryLogFile file;
    file.refuseOpen = true;
    WriteFailedLog("bad commandline", Options(nullptr, nullptr), file);
    EXPECT_TRUE(file.records.empty());
    // A refused open must not be followed by a close.
    EXPECT_EQ(file.closes, 0);
}

}  // namespace
