// A registry tree described in a few lines of a test, built by each backend's own means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/registry.h"

struct FixtureValue {
    std::string key;
    std::string name;
    std::uint32_t type;
    std::vector<unsigned char> data;  // REG_SZ as 8-bit text, its NUL included
};

// Paths are relative to HKEY_LOCAL_MACHINE and separated by '\'; parents are implied.
struct RegistryFixture {
    std::vector<std::string> keys;
    std::vector<FixtureValue> values;

    RegistryFixture& Key(const std::string& path);
    RegistryFixture& Value(const std::string& path, const std::string& name, std::uint32_t type,
                           std::vector<unsigned char> data);
    RegistryFixture& String(const std::string& path, const std::string& name,
                            const std::string& text);
    RegistryFixture& Dword(const std::string& path, const std::string& name, std::uint32_t value);

    // Every key path with its parents, parents first, each once.
    std::vector<std::string> AllKeys() const;
};

std::vector<unsigned char> StringBytes(const std::string& text);  // the text and its NUL

// The device-class layout that the job searches.
extern const char kNetClassGuid[];  // the network class's usual key name
std::string ClassPath(const std::string& classKey);
std::string InstancePath(const std::string& classKey, const std::string& instance);

// A class key whose "Class" value reads classText.
RegistryFixture& AddClass(RegistryFixture& fixture, const std::string& classKey,
                          const std::string& classText);
// An adapter instance with "Ndi\Service" and, unless empty, a "LogLinkStateEvent" value.
RegistryFixture& AddInstance(RegistryFixture& fixture, const std::string& classKey,
                             const std::string& instance, const std::string& service,
                             const std::string& logLinkStateEvent = "1");
