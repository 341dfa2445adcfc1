// The transaction logs beside a hive file: NAME.LOG1 and NAME.LOG2, the whole name matched
// without regard to case, as on the NTFS volume the files come from. A log is read only when
// it is a regular file, opened without following a link or blocking; a link, FIFO or device
// in its place, or a log too large to be one, makes the logs unusable as a whole.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/hive/format/transaction_log.h"

// directoryFd is the hive's directory, hiveName its file name there. False, with the reason,
// when a log is there but can't be read in full.
// logs gets LOG1 before LOG2, those that are there.
bool ReadLogsBeside(int directoryFd, const std::string& hiveName, std::vector<TransactionLog>* logs,
                    std::string* reason);

// The same for the logs of a held hive (hive_file.h), each read through a duplicate of its
// descriptor.
struct HeldFile;
bool ReadHeldLogs(const std::vector<HeldFile>& held, std::vector<TransactionLog>* logs,
                  std::string* reason);

// The file name in the directory that stands for hiveName + suffix: the exact spelling when
// it exists, otherwise the first, in byte order, that matches without regard to case; empty
// when there is none.
std::string FindBeside(int directoryFd, const std::string& hiveName, const char* suffix);

// The log a change of this hive is saved in place under: the first, LOG1 before LOG2, that is a
// regular file whose base block is of the new format, whole, and of this very hive (a Windows
// that replays such logs wrote it; a log of another hive is never written). Empty when there
// is none; otherwise *fd holds the chosen log open for reading, for the caller to close.
std::string FindLogToWrite(int directoryFd, const std::string& hiveName,
                           const unsigned char* hiveBaseBlock, int* fd);
