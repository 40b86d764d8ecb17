// This computer's machine identifier, the device id derived from it, the
// computer's host name, architecture and memory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenora::platform {

// The machine identifier's text: TALVENORA_MACHINE_ID when set (so tests can
// play several computers on one machine), otherwise /etc/machine-id; none when
// it cannot be read or is not valid UTF-8. Not trimmed.
std::optional<std::string> read_machine_id();

// MD5 of the trimmed machine identifier as 32 lowercase hexadecimal digits, or
// none when the identifier cannot be read.
std::optional<std::string> read_machine_guid_hash();

// The device id: read_machine_guid_hash(), or the MD5 of "unknown" when the
// identifier cannot be read. Follows a change of the identifier at once (a
// new TALVENORA_MACHINE_ID, a rewritten /etc/machine-id); the hash itself is
// computed again only when its source changed. Never fails.
std::string get_device_id();

// `text` without Unicode white space at either end (valid UTF-8 expected).
std::string trim_unicode_space(std::string_view text);

// The name this computer goes by on the network (its host name), trimmed;
// none when it cannot be read, is blank or is not valid UTF-8.
std::optional<std::string> read_host_name();

// The processor architecture as the system names it ("x86_64", "aarch64");
// "unknown" when it cannot be read.
std::string machine_architecture();

// The computer's physical memory in bytes; 0 when it cannot be read.
std::uint64_t physical_memory_bytes();

}  // namespace talvenora::platform
