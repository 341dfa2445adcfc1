// Hive files for tests, made from nothing: hivex can't create an empty hive, so a minimal
// regf file (base block, one hbin with the root key and its security cell) is written here,
// and hivex's own API fills it.
#pragma once

#include <string>

#include "tests/support/registry_fixture.h"

// A valid hive with only its root key.
void WriteMinimalHive(const std::string& path);

// A SYSTEM hive holding the fixture: "System\CurrentControlSet\..." lands in ControlSetNNN of
// the hive, NNN being controlSet, and Select\Current names it. Other "System\..." paths land
// below the hive's root as they stand.
void WriteFixtureHive(const std::string& path, const RegistryFixture& fixture,
                      unsigned controlSet = 1);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
