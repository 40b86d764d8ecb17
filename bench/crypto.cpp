// The recovery phrase's master key (one Argon2id derivation with its BIP-39
// seed; target at most 1.5 s) and opening a ciphertext of 64 KiB and of
// 16 MiB (target at least 200 MB/s), with encryption beside it as the
// baseline of the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/cipher.hpp"
#include "crypto/phrase.hpp"

using namespace talvenora;

namespace {

constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

void BM_RecoveryPhraseKey(benchmark::State& state) {
    for (auto _ : state) {
        crypto::Key32 key = crypto::recovery_phrase_key(kPhrase);
        benchmark::DoNotOptimize(key.bytes.data());
    }
}
BENCHMARK(BM_RecoveryPhraseKey)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DecryptCiphertext(benchmark::State& state) {
    const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'x');
    const crypto::Key32 key = crypto::random_key_32();
    const crypto::Ciphertext ct = crypto::encrypt_ciphertext(key, plaintext, "org-hash");
    for (auto _ : state) {
        core::Bytes out = crypto::decrypt_ciphertext(key, ct, "org-hash");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptCiphertext)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_EncryptCiphertext(benchmark::State& state) {
    const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'x');
    const crypto::Key32 key = crypto::random_key_32();
    for (auto _ : state) {
        crypto::Ciphertext ct = crypto::encrypt_ciphertext(key, plaintext, "org-hash");
        benchmark::DoNotOptimize(ct.c.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptCiphertext)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
