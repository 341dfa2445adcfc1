// Writes a sample SYSTEM hive: a class tree with other classes and one network class whose
// instances each name a driver service, for the command's tests, the demo and benchmarks.
//   make_sample_hive OUT [--current N] [--classes N] [--instances M] [--service NAME]
//                    [--match-at K] [--without-value] [--decoy]
// The instance at K (the last by default; none when K is -1) has NAME as its service.
// --decoy adds a ControlSet001 holding the same tree whose match is never to be touched.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/hive/hive_fixture.h"

namespace {

std::string Numbered(const char* format, unsigned n) {
    char text[64];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

void AddTree(RegistryFixture& fixture, const std::string& classRoot, unsigned classes,
             unsigned instances, const std::string& service, long matchAt, bool withoutValue) {
    for (unsigned i = 0; i < classes; ++i) {
        const std::string path = classRoot + Numbered("\\{%08x-0000-0000-0000-000000000000}", i);
        fixture.String(path, "Class", Numbered("Other%u", i));
        fixture.String(path + "\\0000", "DriverDesc", "Device");
    }
    const std::string net = classRoot + "\\" + kNetClassGuid;
    fixture.String(net, "Class", "Net");
    for (unsigned j = 0; j < instances; ++j) {
        const std::string instance = net + Numbered("\\%04u", j);
        const bool match = static_cast<long>(j) == matchAt;
        fixture.String(instance + "\\Ndi", "Service", match ? service : Numbered("svc%u", j));
        fixture.String(instance, "DriverDesc", Numbered("Network adapter %u", j));
        if (!(match && withoutValue)) {
            fixture.String(instance, "LogLinkStateEvent", "1");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_sample_hive OUT [options]\n");
        return 2;
    }
    unsigned current = 1, classes = 8, instances = 4;
    std::string service = "nicdrv";
    long matchAt = -2;
    bool withoutValue = false, decoy = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--current") {
            current = static_cast<unsigned>(std::strtoul(value, nullptr, 10)), ++i;
        } else if (option == "--classes") {
            classes = static_cast<unsigned>(std::strtoul(value, nullptr, 10)), ++i;
        } else if (option == "--instances") {
            instances = static_cast<unsigned>(std::strtoul(value, nullptr, 10)), ++i;
        } else if (option == "--service") {
            service = value, ++i;
        } else if (option == "--match-at") {
            matchAt = std::strtol(value, nullptr, 10), ++i;
        } else if (option == "--without-value") {
            withoutValue = true;
        } else if (option == "--decoy") {
            decoy = true;
        } else {
            std::fprintf(stderr, "make_sample_hive: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (matchAt == -2) {
        matchAt = static_cast<long>(instances) - 1;
    }
    RegistryFixture fixture;
    AddTree(fixture, "System\\CurrentControlSet\\Control\\Class", classes, instances, service,
            matchAt, withoutValue);
    if (decoy && current != 1) {
        AddTree(fixture, "System\\ControlSet001\\Control\\Class", classes, instances, service,
                matchAt, false);
    }
    WriteFixtureHive(argv[1], fixture, current);
    return 0;
}
