// The key-exchange groups the agent's TLS connections offer. OpenSSL sends a key share
// for the first group of its list only, and a host's configuration may put a NIST curve
// there: P-384's exchange costs about 28 M instructions per connection, X25519's a
// thirtieth of that. The agent keeps the host's groups, no more and no fewer, and only
// moves X25519 ahead of the NIST curves; a service without X25519 asks for one of them
// (a retried hello) and the connection goes on as before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrow {

// TLS group ids as on the wire (IANA).
inline constexpr uint16_t kTlsGroupSecp256r1 = 0x0017;
inline constexpr uint16_t kTlsGroupSecp384r1 = 0x0018;
inline constexpr uint16_t kTlsGroupSecp521r1 = 0x0019;
inline constexpr uint16_t kTlsGroupX25519 = 0x001d;

// `offered` (the host's order) with X25519 moved ahead of the first NIST curve; empty
// when the order stays as it is (X25519 already ahead of them, or not offered at all).
std::vector<uint16_t> X25519AheadOfNistCurves(const std::vector<uint16_t>& offered);

// The supported groups of a TLS ClientHello handshake message (type and length
// included); empty when it names none or is malformed.
std::vector<uint16_t> ClientHelloGroups(const std::string& hello);

// The groups a client of the host's OpenSSL offers, in its order, as OpenSSL names them
// ("secp384r1", "x25519"); empty when they cannot be learnt. Found once, on first use.
const std::vector<std::string>& HostTlsGroups();

// The list for CURLOPT_SSL_EC_CURVES: the host's groups with X25519 ahead of the NIST
// curves; empty when the host's own order is to stay (see X25519AheadOfNistCurves, or a
// group without a name). Found once, on first use, and logged then.
const std::string& PreferredTlsGroups();

} // namespace ferrow
