/*
 * Puts one failure message and the run's options into a bounded line of text and writes it at the
 * start of the log file, if the options ask for that. WriteFailedLog lends FormatFailedRecord a
 * stack buffer, which a RecordWriter fills piece by piece.
 */
#include "job/failed_log.h"

const char kFailedLogName[] = "failed.log";

namespace {

// Appends to a record that keeps room for its NUL, dropping what no longer fits.
class RecordWriter {
  public:
    explicit RecordWriter(char* buffer) : buffer_(buffer) {}

    void Append(const char* text) {
        // The + 1 holds back a byte for Finish: with 256 bytes the text stops at length 255, and
        // index 255 takes the NUL.
        for (; *text != '\0' && length_ + 1 < kRecordBufferSize; ++text) {
            buffer_[length_++] = *text;
        }
    }
    void AppendOrNull(const char* text) { Append(text != nullptr ? text : "NULL"); }

    std::size_t Finish() {
        buffer_[length_] = '\0';
        return length_;
    }

  private:
    char* buffer_;
    std::size_t length_ = 0;
};

}  // namespace

std::size_t FormatFailedRecord(const char* message, const JobOptions& options, char* buffer) {
    RecordWriter record(buffer);
    record.Append(message);
    record.Append(" / s:");
    record.AppendOrNull(options.service);
    record.Append(" / n:");
    record.AppendOrNull(options.valueName);
    record.Append(" / v:");
    record.AppendOrNull(options.valueData);
    return record.Finish();
}

void WriteFailedLog(const char* message, const JobOptions& options, LogFile& logFile) {
    if (!options.logFailures) {
        return;
    }
    if (!logFile.Open(kFailedLogName)) {
        return;  // the record is lost without a trace
    }
    char record[kRecordBufferSize];
    const std::size_t length = FormatFailedRecord(message, options, record);
    // The NUL is written too, so at most 256 bytes go out.
    logFile.WriteAtStart(record, length + 1);
    logFile.Close();
}
