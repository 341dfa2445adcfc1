// The job's walk: N class keys and a network class of M instances, the match at the very end.
// Reports the time per visited key, the fitted complexity, and the heap allocations that one
// run of the job makes (the walk is meant to make none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bench/flat_registry.h"
#include "job/adapter_value.h"

namespace {

// Replaces the process's malloc and operator new with versions that count while g_counting is set,
// then measures UpdateAdapterValue on a registry in memory. BM_Walk builds the tree, proves that
// the counter works, counts one run of the job, and only then times further runs with the counting
// off. The flag is raised just around the code in question, so that building the registry and the
// benchmark library's own work stay out of the count.
std::atomic<long> g_allocations{0};
std::atomic<bool> g_counting{false};

void Count() {
    // Relaxed order is enough, as no other data is handed over through these two variables.
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" void* __libc_malloc(std::size_t);
// Takes the place of the C library's malloc, so it must forward to __libc_malloc: calling malloc
// here would recurse without end.
extern "C" void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}
// Goes past the malloc above, which would count the same allocation a second time.
void* operator new(std::size_t size) {
    Count();
    // A request for 0 bytes asks for 1, since new must give a non-null pointer even then.
    if (void* p = __libc_malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

class NoLog : public LogFile {
  public:
    bool Open(const char*) override { return false; }
    void WriteAtStart(const char*, std::size_t) override {}
    void Close() override {}
};

class NoRelease : public WorkingCopyMemory {
  public:
    // The copy handed to the job is an array on BM_Walk's stack and must not be freed.
    void Release(char*) override {}
};

// classes other class keys ("{0...}" sort before the network class) and one network class.
FlatRegistry MakeRegistry(std::size_t classes, std::size_t instances) {
    FlatRegistry registry;
    std::size_t node = 0;
    for (const char* part : {"System", "CurrentControlSet", "Control", "Class"}) {
        node = registry.Add(node, part);
    }
    const std::size_t classRoot = node;
    char name[64];
    for (std::size_t i = 0; i < classes; ++i) {
        // Eight padded hex digits keep the keys in sorted order: with 50000 classes the last
        // begins {0000c34f, still before {4d36e972.
        std::snprintf(name, sizeof name, "{%08zx-0000-0000-0000-000000000000}", i);
        registry.SetString(registry.Add(classRoot, name), "Class", "Other");
    }
    const std::size_t net = registry.Add(classRoot, "{4d36e972-e325-11ce-bfc1-08002be10318}");
    registry.SetString(net, "Class", "Net");
    for (std::size_t j = 0; j < instances; ++j) {
        std::snprintf(name, sizeof name, "%05zu", j);
        const std::size_t instance = registry.Add(net, name);
        registry.SetString(instance, "LogLinkStateEvent", "1");
        // Only the last instance has the wanted service, so with 50 instances the match is
        // "00049".
        registry.SetString(registry.Add(instance, "Ndi"), "Service",
                           j + 1 == instances ? "benchdrv" : "otherdrv");
    }
    return registry;
}

const char kTail[] = "/s:benchdrv /v:0";

void BM_Walk(benchmark::State& state) {
    const auto visited = static_cast<std::size_t>(state.range(0));
    // 100 visited keys are 50 classes and 50 instances; the network class key and the Ndi keys are
    // not counted.
    const std::size_t classes = visited / 2;
    const std::size_t instances = visited - classes;
    FlatRegistry registry = MakeRegistry(classes, instances);
    NoLog log;
    NoRelease memory;
    JobPlatform platform{registry, log, memory};
    char copy[sizeof kTail];

    // The counter must see an allocation before its zero means anything.
    g_allocations = 0;
    g_counting = true;
    int* probe = new int(0);
    // Without this the compiler may drop the new and delete pair, and the probe would count 0.
    benchmark::DoNotOptimize(probe);
    delete probe;
    g_counting = false;
    if (g_allocations != 1) {
        state.SkipWithError("allocations are not being counted");
        return;
    }

    std::memcpy(copy, kTail, sizeof kTail);
    g_allocations = 0;
    g_counting = true;
    const JobOutcome outcome = UpdateAdapterValue(copy, platform);
    g_counting = false;
    // Exactly one write shows that the walk reached the matching instance; otherwise the times
    // would describe some other path.
    if (outcome.writesIssued != 1) {
        state.SkipWithError("the walk did not find the instance");
        return;
    }

    for (auto _ : state) {
        // The job gets a writable buffer, so each run starts from a fresh tail.
        std::memcpy(copy, kTail, sizeof kTail);
        benchmark::DoNotOptimize(UpdateAdapterValue(copy, platform));
    }
    // Still the count of the single run above, as nothing is counted during the timed loop.
    state.counters["allocations"] = static_cast<double>(g_allocations.load());
    // The rate is visited keys times iterations per second, inverted to seconds per key: 100 keys
    // in 5 microseconds give 50 ns.
    state.counters["per_key"] = benchmark::Counter(
        static_cast<double>(visited),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs with 100, 1000, 10000 and 100000 keys.
BENCHMARK(BM_Walk)->RangeMultiplier(10)->Range(100, 100000);

}  // namespace

BENCHMARK_MAIN();
