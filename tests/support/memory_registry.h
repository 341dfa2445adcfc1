// An in-memory registry with the Win32 calls' semantics, that records every call and can be
// told to refuse one, so that every failure path of the job can be reached.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/ascii_case.h"
#include "job/registry.h"
#include "tests/support/registry_fixture.h"

struct AsciiCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class MemoryRegistry : public Registry {
  public:
    enum class Op { kOpen, kEnum, kQuery, kSet, kClose };

    // One call as it arrived. path is the key's full path ("HKLM\..."); for kOpen the path of
    // the key asked for. name is the value name of kQuery and kSet.
    struct Call {
        Op op;
        std::string path;
        std::uint32_t access;  // kOpen only
        std::string name;
        RegStatus status;
    };

    struct StoredValue {
        std::uint32_t type;
        std::vector<unsigned char> data;
    };

    explicit MemoryRegistry(const RegistryFixture& fixture = {});

    // Every later call of op on the key at path (relative to HKLM) fails with status.
    void Refuse(Op op, const std::string& path, RegStatus status = kRegAccessDenied);

    const std::vector<Call>& Calls() const { return calls_; }
    std::vector<Call> CallsOf(Op op) const;
    // Paths of keys opened and not closed, and closes of handles not open (double closes).
    std::vector<std::string> KeysLeftOpen() const;
    int BadCloses() const { return badCloses_; }

    std::optional<StoredValue> Stored(const std::string& path, const std::string& name) const;

    RegStatus OpenKey(RegKey parent, const char* subKey, std::uint32_t access,
                      RegKey* result) override;
    RegStatus EnumKey(RegKey key, std::uint32_t index, char* name,
                      std::uint32_t* nameSize) override;
    RegStatus QueryValue(RegKey key, const char* valueName, std::uint32_t* type,
                         unsigned char* data, std::uint32_t* dataSize) override;
    RegStatus SetValue(RegKey key, const char* valueName, std::uint32_t type,
                       const unsigned char* data, std::uint32_t dataSize) override;
    RegStatus CloseKey(RegKey key) override;

  private:
    struct Node {
        std::string path;
        std::map<std::string, std::unique_ptr<Node>, AsciiCaseLess> children;
        std::vector<std::pair<std::string, StoredValue>> values;
    };
    struct Handle {
        Node* node;
        std::uint32_t access;
        bool open;
    };

    Node* Find(const std::string& path) const;
    Node* Create(const std::string& path);
    const Handle* Lookup(RegKey key) const;
    std::optional<RegStatus> Refused(Op op, const std::string& path) const;
    RegStatus Log(Op op, std::string path, std::uint32_t access, std::string name,
                  RegStatus status);

    Node root_;
    std::map<RegKey, Handle> handles_;
    std::uintptr_t nextHandle_ = 0x1000;
    std::vector<Call> calls_;
    struct Refusal {
        Op op;
        std::string path;
        RegStatus status;
    };
    std::vector<Refusal> refusals_;
    int badCloses_ = 0;
};
