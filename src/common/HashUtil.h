// Message digests, stable string hashes, Base64 and the file signatures that tell a
// file from another one reusing its device and inode: the hash of the file's first
// bytes (at most kSignatureMaxSize), stored with its length in the checkpoints.
// All functions are pure and re-entrant; only CheckFileSignature touches the disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrow {

// Longest head a signature covers.
inline constexpr uint32_t kSignatureMaxSize = 1024;

// RFC 1321 MD5 of `length` bytes into 16 bytes.
void Md5Digest(const uint8_t* data, uint64_t length, uint8_t digest[16]);
// MD5 as 32 upper-case hex digits.
std::string CalculateMD5(std::string_view data);

// FNV-1a 64 of the bytes (taken as unsigned); a stable 64-bit key of a text.
uint64_t HashString(std::string_view text);
// Folds `value` into `seed` (the 64-bit mix of boost's hash_combine, as of 1.81).
void HashCombine(uint64_t& seed, uint64_t value);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks) of the bytes.
// The name is part of the interface callers use.
std::string Base64Enconde(std::string_view data);

// Signature hash: low 64 bits of MurmurHash3_x64_128 with the agent's fixed seed.
// A negative length hashes no bytes.
uint64_t HashSignatureString(const char* data, int32_t length);
// size = length of `text`, hash = its signature hash; always true.
bool CalculateStringSignature(std::string_view text, uint64_t& hash, uint32_t& size);
// Compares the head `text` with a stored signature and moves the signature along:
// a grown file whose old head is unchanged still matches and the signature covers the
// longer head; a changed head is a mismatch and the signature is replaced. A stored
// size of 0 matches anything; a text shorter than the stored size never does.
bool CheckAndUpdateSignature(std::string_view text, uint64_t& hash, uint32_t& size);
// Reads the head of `path` (cut at its first NUL) and checks it against the stored
// signature, which is left unchanged. False when the file cannot be opened or read,
// and for a stored size above kSignatureMaxSize (never produced by the agent).
bool CheckFileSignature(const std::string& path, uint64_t hash, uint32_t size);

// The published reference functions of the MurmurHash3 family. `out` receives 4 or
// 16 bytes in native order.
void MurmurHash3_x86_32(const void* key, int32_t length, uint32_t seed, void* out);
void MurmurHash3_x86_128(const void* key, int32_t length, uint32_t seed, void* out);
void MurmurHash3_x64_128(const void* key, int32_t length, uint32_t seed, void* out);

} // namespace ferrow
