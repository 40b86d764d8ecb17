// The entry point of the benchmarks that open a database or keep a key: the
// keys live in the in-memory credential store, so a run neither needs nor
// touches a desktop keychain and is measured the same with or without one.
#include <benchmark/benchmark.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
