#pragma once
// Protected data: secrets sealed for the current user (stored proxy
// passwords). AES-256-GCM with a 32-byte key per user, kept in the machine
// root (<root>/users/<uid>/protect.key, mode 0600); the user's SID and the
// optional entropy are bound in as associated data. A blob made for another
// user, with other entropy, or changed by one bit fails to open.
#include <cstdint>
#include <span>
#include <vector>

namespace plat {

// Blob: "QBXP" magic, version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
inline constexpr size_t kProtectOverhead = 4 + 1 + 12 + 16;

// False with the last error (8 no memory, 5 the key cannot be made or read).
bool ProtectData(std::span<const uint8_t> data, std::span<const uint8_t> entropy,
                 std::vector<uint8_t>* blob);
// False with 13 (kInvalidData) for a blob that is not ours, was changed, or
// belongs to another user or entropy.
bool UnprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy,
                   std::vector<uint8_t>* data);

}  // namespace plat
