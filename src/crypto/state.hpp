// This device's keys while the process runs: the practice's master key and
// this device's X25519 secret, loaded from the credential store at start.
//
// Commands and tasks take `lock` (shared to read, exclusive to change) only
// to copy keys out or put keys in, never across a network request, a
// credential-store write or a database statement. Setting up keys (bootstrap,
// restore from the phrase) takes a turn of `setup` first, so two setups never
// both create keys, while readers of the keys never wait for the store.
#pragma once
#include <memory>
#include <optional>
#include <shared_mutex>

#include "crypto/cipher.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::crypto {

struct CryptoState {
    // Guards the fields below.
    mutable std::shared_mutex lock;
    // One key setup at a time, across its credential-store reads and writes.
    runtime::Serialiser setup{"this device's keys"};
    std::optional<Key32> master_key;
    std::optional<Key32> device_secret;
    // A stored key existed but could not be read at start (any failure other
    // than "not found", or a value of the wrong form or length). Never cleared
    // while the process runs; while set, no new keys are created in place of
    // the unreadable ones.
    bool keyring_unreadable = false;
};

// Builds the state from the credential store (service com.quill-fen.talvenora,
// accounts sync-master-key-v1 and sync-device-secret-v1). Never fails: a read
// failure writes one "crypto: ..." line to standard error and sets
// keyring_unreadable.
std::shared_ptr<CryptoState> load_crypto_state();

}  // namespace talvenora::crypto
