// The job on a command tail and a registry shape, both from the input, with any of the
// registry's operations failing where the input says.
//
// Input: the tail up to the first NUL byte, then the shape, one byte per decision.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "job/adapter_value.h"
#include "tests/support/memory_log_file.h"
#include "tests/support/memory_registry.h"

namespace {

// Deals out bytes of the input as choices, in order. It borrows the bytes, so they must outlive
// it.
class Shape {
  public:
    Shape(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // A byte of 13 with 6 choices gives 1. Once the bytes run out the answer is 0, so a short
    // input still builds a complete shape; choices must not be 0.
    unsigned Next(unsigned choices) { return at_ < size_ ? data_[at_++] % choices : 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

using Op = MemoryRegistry::Op;

std::vector<unsigned char> Text(const std::string& text, bool withNul = true) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    if (withNul) {
        bytes.push_back(0);
    }
    return bytes;
}

// Calls abort rather than using assert, so that a broken rule stops the fuzzer in builds with
// NDEBUG too.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t tailLength = 0;
    while (tailLength < size && tailLength < 4096 && data[tailLength] != 0) {
        ++tailLength;
    }
    const std::string tail(reinterpret_cast<const char*>(data), tailLength);
    Shape shape(data + tailLength, size - tailLength);

    RegistryFixture fixture;
    fixture.Key("System\\CurrentControlSet\\Control\\Class");
    struct Refusal {
        Op op;
        std::string path;
    };
    // Collected while the fixture is built and applied later, since a refusal is set on the
    // registry, which is made from the finished fixture.
    std::vector<Refusal> refusals;
    const unsigned classes = shape.Next(6);
    for (unsigned c = 0; c < classes; ++c) {
        const std::string classKey = "{c" + std::to_string(c) + "}";
        const std::string classPath = ClassPath(classKey);
        fixture.Key(classPath);
        // Besides three spellings of Net that differ only in case, there is one a letter short and
        // one a letter long, which a comparison of prefixes would confuse with it.
        static const char* const kClassTexts[] = {"Net", "NET", "nEt", "Other", "Ne", "Nets"};
        switch (shape.Next(4)) {
            case 0:
                fixture.Value(classPath, "Class", kRegSz, Text(kClassTexts[shape.Next(6)]));
                break;
            case 1:
                // Text stored as binary, with or without its NUL, under a value name in capitals.
                fixture.Value(classPath, "CLASS", kRegBinary, Text("net", shape.Next(2) != 0));
                break;
            case 2:
                // The bytes spell Net and a NUL, but the type is a DWORD.
                fixture.Value(classPath, "Class", kRegDword, {'N', 'e', 't', 0});
                break;
            default:
                break;  // no Class value
        }
        const unsigned instances = shape.Next(5);
        for (unsigned i = 0; i < instances; ++i) {
            const std::string instancePath = InstancePath(classKey, "000" + std::to_string(i));
            fixture.Key(instancePath);
            // A 0 here leaves the instance without an Ndi key; below, a service of 6 makes the key
            // but puts no Service value in it.
            if (shape.Next(4) != 0) {
                static const char* const kServices[] = {"nicdrv", "NICDRV", "other", "", "nic"};
                const std::string ndi = instancePath + "\\Ndi";
                const unsigned service = shape.Next(7);
                if (service < 5) {
                    fixture.Value(ndi, "Service", kRegSz, Text(kServices[service]));
                } else if (service == 5) {
                    fixture.Value(ndi, "Service", kRegBinary, Text("nicdrv", false));
                } else {
                    fixture.Key(ndi);
                }
            }
            switch (shape.Next(4)) {
                case 0:
                    fixture.Value(instancePath, "LogLinkStateEvent", kRegSz, Text("1"));
                    break;
                case 1:
                    // 255, 256 or 257 characters, so 256 to 258 bytes with the NUL: lengths at and
                    // just past 256 bytes.
                    fixture.Value(instancePath, "LogLinkStateEvent", kRegSz,
                                  Text(std::string(255 + shape.Next(3), 'x')));
                    break;
                case 2:
                    fixture.Dword(instancePath, "SpeedDuplex", shape.Next(256));
                    break;
                default:
                    break;
            }
            if (shape.Next(8) == 0) {
                refusals.push_back({static_cast<Op>(shape.Next(4)), instancePath});
            }
        }
        if (shape.Next(8) == 0) {
            refusals.push_back({static_cast<Op>(shape.Next(4)), classPath});
        }
    }
    if (shape.Next(16) == 0) {
        refusals.push_back(
            {static_cast<Op>(shape.Next(4)), "System\\CurrentControlSet\\Control\\Class"});
    }

    MemoryRegistry registry(fixture);
    for (const Refusal& refusal : refusals) {
        registry.Refuse(refusal.op, refusal.path);
    }
    MemoryLogFile log;
    CountingMemory memory;
    JobPlatform platform{registry, log, memory};
    char* copy = memory.Copy(tail);

    const JobOutcome outcome = UpdateAdapterValue(copy, platform);

    // Must hold on every path through the job, also when a refused operation cut it short.
    Check(registry.KeysLeftOpen().empty());
    Check(registry.BadCloses() == 0);
    // The job takes over the copied tail: it has to release it exactly once, whatever the outcome.
    Check(memory.released.size() == 1 && memory.released[0] == copy);
    // Each record is at most 255 characters and its NUL.
    for (const std::string& record : log.records) {
        Check(!record.empty() && record.size() <= 256 && record.back() == '\0');
        // The first NUL must be the last byte, so a record holds no NUL inside its text.
        Check(record.find('\0') == record.size() - 1);
    }
    // At most one write per network class, and only the writes the outcome counts.
    std::map<std::string, int> writesPerClass;
    const auto sets = registry.CallsOf(Op::kSet);
    for (const auto& call : sets) {
        // Dropping the last path component turns an instance's path into its class's, so writes to
        // {c1}\0000 and {c1}\0002 share one counter and the second aborts.
        const std::size_t cut = call.path.rfind('\\');
        Check(++writesPerClass[call.path.substr(0, cut)] == 1);
    }
    Check(static_cast<int>(sets.size()) == outcome.writesIssued);
    // No record of success possible: nothing in the registry changed.
    if (outcome.writesIssued == 0) {
        for (const FixtureValue& value : fixture.values) {
            const auto stored = registry.Stored(value.key, value.name);
            // A value that is gone fails here, as does one whose type or data differs.
            Check(stored && stored->type == value.type && stored->data == value.data);
        }
    }
    return 0;
}
