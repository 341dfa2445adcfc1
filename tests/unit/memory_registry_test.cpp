/*
 * Runs the shared registry contract against the in-memory registry, building a new one from the
 * fixture for each object the factory makes.
 */
#include "tests/support/memory_registry.h"

#include "tests/support/registry_contract.h"

namespace {

class MemoryUnderTest : public RegistryUnderTest {
  public:
    explicit MemoryUnderTest(const RegistryFixture& fixture) : registry_(fixture) {}
    // Checking on destruction covers whatever the contract did with the registry: a key still open
    // or a bad close fails the test.
    ~MemoryUnderTest() override {
        EXPECT_TRUE(registry_.KeysLeftOpen().empty());
        EXPECT_EQ(registry_.BadCloses(), 0);
    }
    Registry& registry() override { return registry_; }

  private:
    MemoryRegistry registry_;
};

INSTANTIATE_TEST_SUITE_P(Memory, RegistryContract,
                         testing::Values(RegistryBackend{
                             "Memory",
                             [](const RegistryFixture& fixture) {
                                 return std::make_unique<MemoryUnderTest>(fixture);
                             }}),
                         PrintBackendName);

}  // namespace
