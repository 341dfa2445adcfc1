// Recovery of a dirty primary hive from its transaction logs, in memory, by the rules Windows
// 8.1 and later follow when they load a hive: which logs count, in which order their entries
// are applied, where replay stops, and what an entry changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hive/transaction_log.h"

struct ReplayedLog {
    std::string name;
    std::uint32_t first;
    std::uint32_t last;
};

struct Replay {
    bool recovered = false;
    std::string problem;            // when not recovered: why, in one line
    std::vector<ReplayedLog> logs;  // in the order applied
    std::uint32_t lastSequence = 0;
    std::size_t entries = 0;
};

// image holds the primary file, its base block checked and found dirty. When recovered, it
// holds the hive as Windows would load it: the entries applied, cut to its hive bins, and its
// base block clean at the last applied sequence number. Memory stays within the sizes of the
// primary and the logs: an entry that would grow the hive past them is refused.
Replay ReplayLogs(std::vector<unsigned char>* image, const std::vector<TransactionLog>& logs);
