// Writes a sample SYSTEM hive: a class tree with other classes and one network class whose
// instances each name a driver service, for the command's tests, the demo and benchmarks.
//   make_sample_hive OUT [--current N] [--classes N] [--instances M] [--service NAME]
//                    [--match-at K] [--without-value] [--decoy] [--devices D] [--padding B]
//                    [--driver-params] [--also-at K2] [--dword] [--second-net] [--no-select]
//                    [--enum-values E] [--hostile TEXT]
// The instance at K (the last by default; none when K is -1) has NAME as its service, and so
// has the one at K2 with --also-at. --dword gives the instance at K a REG_DWORD *IfType of 6.
// --second-net adds a second network class after the first, whose one instance of NAME lacks
// the value. --no-select leaves out Select\Current: no SYSTEM hive. --software writes a
// SOFTWARE hive instead, with what disk inspection reads of a Windows 10 (its product name
// and version).
// --decoy adds a ControlSet001 holding the same tree whose match is never to be touched.
// For large hives: --devices gives each other class D device keys (1 by default), and
// --padding gives every device and instance key a value of B more bytes.
// --driver-params gives each instance the definition a real driver gives LogLinkStateEvent
// (Ndi\Params: an enum of 16 Disabled and 51 Enabled, default 51), and the value 51.
// --enum-values gives the matched instance's enum E choices, 0 to E-1, instead.
// --hostile puts TEXT (terminal escapes, say) in every string a listing shows: each
// DriverDesc, the matched instance's driver definition and a value of its own named TEXT, and
// one more instance named and served by TEXT.
#include <hivex.h>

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

struct TreeShape {
    unsigned classes = 8;
    unsigned instances = 4;
    unsigned devices = 1;
    std::size_t padding = 0;
    std::string service = "nicdrv";
    long matchAt = -2;
    long alsoAt = -1;
    bool dword = false;
    bool secondNet = false;
    bool withoutValue = false;
    bool driverParams = false;
    unsigned enumValues = 0;
    std::string hostile;
};

void Pad(RegistryFixture& fixture, const std::string& key, std::size_t padding) {
    if (padding != 0) {
        fixture.Value(key, "Padding", kRegBinary, std::vector<unsigned char>(padding, 0x5A));
    }
}

void AddTree(RegistryFixture& fixture, const std::string& classRoot, const TreeShape& shape,
             bool withoutValue) {
    for (unsigned i = 0; i < shape.classes; ++i) {
        const std::string path = classRoot + Numbered("\\{%08x-0000-0000-0000-000000000000}", i);
        fixture.String(path, "Class", Numbered("Other%u", i));
        for (unsigned d = 0; d < shape.devices; ++d) {
            const std::string device = path + Numbered("\\%04u", d);
            fixture.String(device, "DriverDesc", "Device");
            Pad(fixture, device, shape.padding);
        }
    }
    const std::string net = classRoot + "\\" + kNetClassGuid;
    fixture.String(net, "Class", "Net");
    for (unsigned j = 0; j < shape.instances; ++j) {
        const std::string instance = net + Numbered("\\%04u", j);
        const bool match =
            static_cast<long>(j) == shape.matchAt || static_cast<long>(j) == shape.alsoAt;
        fixture.String(instance + "\\Ndi", "Service", match ? shape.service : Numbered("svc%u", j));
        fixture.String(instance, "DriverDesc", shape.hostile + Numbered("Network adapter %u", j));
        Pad(fixture, instance, shape.padding);
        if (shape.driverParams) {
            const std::string param = instance + "\\Ndi\\Params\\LogLinkStateEvent";
            const bool hostile = match && !shape.hostile.empty();
            fixture.String(param, "ParamDesc", hostile ? shape.hostile : "Log Link State Event");
            fixture.String(param, "Type", "enum");
            fixture.String(param, "Default", hostile ? shape.hostile : "51");
            if (match && shape.enumValues != 0) {
                for (unsigned e = 0; e < shape.enumValues; ++e) {
                    fixture.String(param + "\\Enum", Numbered("%u", e), Numbered("Choice %u", e));
                }
            } else {
                fixture.String(param + "\\Enum", "16", hostile ? shape.hostile : "Disabled");
                fixture.String(param + "\\Enum", "51", "Enabled");
            }
            if (hostile) {
                fixture.String(param + "\\Enum", shape.hostile, "Hostile");
            }
        }
        if (match && !shape.hostile.empty()) {
            fixture.String(instance, shape.hostile, shape.hostile);
        }
        if (!(match && withoutValue)) {
            fixture.String(instance, "LogLinkStateEvent", shape.driverParams ? "51" : "1");
        }
        if (shape.dword && static_cast<long>(j) == shape.matchAt) {
            fixture.Value(instance, "*IfType", kRegDword, {6, 0, 0, 0});
        }
    }
    if (!shape.hostile.empty()) {
        const std::string extra = net + "\\" + shape.hostile;
        fixture.String(extra + "\\Ndi", "Service", shape.hostile);
        fixture.String(extra, "DriverDesc", shape.hostile);
    }
    if (shape.secondNet) {
        const std::string second = classRoot + "\\{ffffffff-0000-0000-0000-000000000000}";
        fixture.String(second, "Class", "Net");
        fixture.String(second + "\\0000\\Ndi", "Service", shape.service);
        fixture.String(second + "\\0000", "DriverDesc", "Second network adapter");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_sample_hive OUT [options]\n");
        return 2;
    }
    unsigned current = 1;
    bool decoy = false;
    bool noSelect = false;
    TreeShape shape;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        auto number = [&i, value] {
            ++i;
            return std::strtoul(value, nullptr, 10);
        };
        if (option == "--current") {
            current = static_cast<unsigned>(number());
        } else if (option == "--classes") {
            shape.classes = static_cast<unsigned>(number());
        } else if (option == "--instances") {
            shape.instances = static_cast<unsigned>(number());
        } else if (option == "--devices") {
            shape.devices = static_cast<unsigned>(number());
        } else if (option == "--padding") {
            shape.padding = number();
        } else if (option == "--service") {
            shape.service = value, ++i;
        } else if (option == "--match-at") {
            shape.matchAt = std::strtol(value, nullptr, 10), ++i;
        } else if (option == "--without-value") {
            shape.withoutValue = true;
        } else if (option == "--driver-params") {
            shape.driverParams = true;
        } else if (option == "--also-at") {
            shape.alsoAt = std::strtol(value, nullptr, 10), ++i;
        } else if (option == "--enum-values") {
            shape.enumValues = static_cast<unsigned>(number());
        } else if (option == "--hostile") {
            shape.hostile = value, ++i;
        } else if (option == "--dword") {
            shape.dword = true;
        } else if (option == "--second-net") {
            shape.secondNet = true;
        } else if (option == "--software") {
            RegistryFixture software;
            const std::string version = "System\\Microsoft\\Windows NT\\CurrentVersion";
            software.String(version, "ProductName", "Windows 10 Pro");
            software.String(version, "CurrentVersion", "6.3");
            software.String(version, "CurrentBuildNumber", "19045");
            software.String(version, "EditionID", "Professional");
            software.String(version, "InstallationType", "Client");
            software.Value(version, "CurrentMajorVersionNumber", kRegDword, {10, 0, 0, 0});
            software.Value(version, "CurrentMinorVersionNumber", kRegDword, {0, 0, 0, 0});
            WriteFixtureHive(argv[1], software, 1);
            return 0;
        } else if (option == "--no-select") {
            noSelect = true;
        } else if (option == "--decoy") {
            decoy = true;
        } else {
            std::fprintf(stderr, "make_sample_hive: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (shape.matchAt == -2) {
        shape.matchAt = static_cast<long>(shape.instances) - 1;
    }
    RegistryFixture fixture;
    AddTree(fixture, "System\\CurrentControlSet\\Control\\Class", shape, shape.withoutValue);
    if (decoy && current != 1) {
        AddTree(fixture, "System\\ControlSet001\\Control\\Class", shape, false);
    }
    WriteFixtureHive(argv[1], fixture, current);
    if (noSelect) {
        hive_h* hive = hivex_open(argv[1], HIVEX_OPEN_WRITE);
        const hive_node_h select =
            hive != nullptr ? hivex_node_get_child(hive, hivex_root(hive), "Select") : 0;
        if (select == 0 || hivex_node_delete_child(hive, select) != 0 ||
            hivex_commit(hive, argv[1], 0) != 0) {
            std::fprintf(stderr, "make_sample_hive: can't remove Select\n");
            return 1;
        }
        hivex_close(hive);
    }
    return 0;
}
