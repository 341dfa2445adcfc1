// What every registry backend must do for the job, checked on a tree that the backend builds.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "job/registry.h"
#include "tests/support/registry_fixture.h"

// A registry holding a fixture; dropping it removes whatever the backend made for it.
class RegistryUnderTest {
  public:
    virtual ~RegistryUnderTest() = default;
    virtual Registry& registry() = 0;
};

// make returns null where the backend can't hold the fixture at all (a name the real registry
// does not allow); such a case is skipped for that backend.
struct RegistryBackend {
    std::string name;
    std::function<std::unique_ptr<RegistryUnderTest>(const RegistryFixture&)> make;
};

class RegistryContract : public testing::TestWithParam<RegistryBackend> {};

// Where the contract's fixture lives, below HKEY_LOCAL_MACHINE.
extern const char kContractRoot[];

std::string PrintBackendName(const testing::TestParamInfo<RegistryBackend>& info);

inline void PrintTo(const RegistryBackend& backend, std::ostream* os) {
    *os << backend.name;
}
