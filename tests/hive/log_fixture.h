// Dirty hives and their transaction logs, made in tests from a few lines: a fixture hive is
// changed step by step through hivex, and each step's changed pages become one log entry with
// its hashes right, so that replaying the logs onto the dirty primary must give the last step.
#pragma once

#include <hivex.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/registry_fixture.h"

struct LogPageBytes {
    std::uint32_t offset;  // in the hive bins
    std::string bytes;
};

struct FixtureLogEntry {
    std::uint32_t sequence;
    std::uint32_t hiveBinsSize;
    std::uint32_t flags;
    std::vector<LogPageBytes> pages;
};

std::string LogEntryBytes(const FixtureLogEntry& entry);

// A log of the new format: the base block copy is the primary's first 512 bytes with file type
// 6 and base as both sequence numbers, and the entries follow it back to back.
std::string LogBytes(const std::string& primary, std::uint32_t base,
                     const std::vector<FixtureLogEntry>& entries);

struct DirtyHive {
    std::string primary;  // as last written: sequence numbers S+1 and S, the steps not in it
    std::vector<FixtureLogEntry> entries;  // one per step, numbered from S+1
    std::vector<std::string> steps;        // the hive after each step, as hivex wrote it
};

using HiveChange = std::function<void(hive_h*)>;

// Scratch files go into directory.
DirtyHive MakeDirtyHive(const std::string& directory, const RegistryFixture& fixture,
                        const std::vector<HiveChange>& changes);

// hivex helpers for the changes: set a string value, add a key with one string value.
void SetString(hive_h* hive, const std::string& keyPath, const std::string& name,
               const std::string& text);
void AddKeyWithString(hive_h* hive, const std::string& keyPath, const std::string& name,
                      const std::string& text);

// What a recovered primary must hold: the bins of the step, and its hive bins size.
std::string HiveBins(const std::string& hive);
