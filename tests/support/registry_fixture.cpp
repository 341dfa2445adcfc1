/*
 * Gathers keys and values into two plain lists and turns the key list into an order in which a
 * backend can create them. String and Dword encode their data and pass it to Value, and AddClass
 * and AddInstance build on String, so that each value added also records the path of its key.
 * Repeats are kept while adding; AllKeys drops repeated paths when it is called.
 */
#include "tests/support/registry_fixture.h"

#include <set>

RegistryFixture& RegistryFixture::Key(const std::string& path) {
    keys.push_back(path);
    return *this;
}

RegistryFixture& RegistryFixture::Value(const std::string& path, const std::string& name,
                                        std::uint32_t type, std::vector<unsigned char> data) {
    keys.push_back(path);
    values.push_back({path, name, type, std::move(data)});
    return *this;
}

RegistryFixture& RegistryFixture::String(const std::string& path, const std::string& name,
                                         const std::string& text) {
    return Value(path, name, kRegSz, StringBytes(text));
}

RegistryFixture& RegistryFixture::Dword(const std::string& path, const std::string& name,
                                        std::uint32_t value) {
    // Lowest byte first, as Windows stores a REG_DWORD: 7 becomes the bytes 7, 0, 0, 0.
    return Value(
        path, name, kRegDword,
        {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
         static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)});
}

std::vector<std::string> RegistryFixture::AllKeys() const {
    std::vector<std::string> all;
    std::set<std::string> seen;
    for (const std::string& key : keys) {
        // For "A\B\C" the cuts give "A" and "A\B", then npos, for which substr returns the whole
        // path. The test for npos therefore comes after the insert, or the full path would be
        // lost.
        for (std::size_t cut = key.find('\\');; cut = key.find('\\', cut + 1)) {
            std::string prefix = key.substr(0, cut);
            if (seen.insert(prefix).second) {
                all.push_back(prefix);
            }
            if (cut == std::string::npos) {
                break;
            }
        }
    }
    return all;
}

std::vector<unsigned char> StringBytes(const std::string& text) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

const char kNetClassGuid[] = "{4d36e972-e325-11ce-bfc1-08002be10318}";

std::string ClassPath(const std::string& classKey) {
    return "System\\CurrentControlSet\\Control\\Class\\" + classKey;
}

std::string InstancePath(const std::string& classKey, const std::string& instance) {
    return ClassPath(classKey) + "\\" + instance;
}

RegistryFixture& AddClass(RegistryFixture& fixture, const std::string& classKey,
                          const std::string& classText) {
    return fixture.String(ClassPath(classKey), "Class", classText);
}

RegistryFixture& AddInstance(RegistryFixture& fixture, const std::string& classKey,
                             const std::string& instance, const std::string& service,
                             const std::string& logLinkStateEvent) {
    const std::string path = InstancePath(classKey, instance);
    fixture.String(path + "\\Ndi", "Service", service);
    // Without this value the instance key is still implied, as the parent of its Ndi key.
    if (!logLinkStateEvent.empty()) {
        fixture.String(path, "LogLinkStateEvent", logLinkStateEvent);
    }
    return fixture;
}
