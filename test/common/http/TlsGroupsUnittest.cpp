/*
 * Tests two steps of working with TLS key-exchange groups: reading the offered groups out of a raw
 * ClientHello, and computing an order with X25519 ahead of the NIST curves. An empty result from
 * the reordering means that the offered order is kept. The helpers build the handshake message
 * byte by byte, so that the tests can then truncate it or corrupt single bytes.
 */
#include "common/http/TlsGroups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow {

namespace {

constexpr uint16_t kX448 = 0x001e;
constexpr uint16_t kFfdhe2048 = 0x0100;
constexpr uint16_t kX25519Mlkem768 = 0x11ec;

// Writes the value as big-endian bytes, the order TLS uses: Number(0x1301, 2) gives 0x13 and then
// 0x01. Higher bytes that do not fit are dropped.
std::string Number(size_t value, size_t bytes) {
    std::string out;
    for (size_t i = bytes; i > 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * (i - 1))) & 0xff));
    }
    return out;
}

// A ClientHello handshake message with a server name and, unless `groups` is empty, a
// supported-groups extension.
std::string Hello(const std::vector<uint16_t>& groups) {
    // The lengths nest: the name a.zq has 4 bytes, the list adds a type byte and a two-byte length
    // to make 7, and the list's own length field makes 9.
    std::string extensions = Number(0, 2) + Number(9, 2) + Number(7, 2) + Number(0, 1) + Number(4, 2) + "a.zq";
    if (!groups.empty()) {
        std::string list;
        for (uint16_t group : groups) {
            list += Number(group, 2);
        }
        // Two groups make a list of 4 bytes, so the extension length is 6. This extension comes
        // last, which the corruption test relies on to find its bytes from the end.
        extensions += Number(10, 2) + Number(list.size() + 2, 2) + Number(list.size(), 2) + list;
    }
    const std::string body = Number(0x0303, 2) + std::string(32, 'r') + Number(3, 1) + "sid" + Number(4, 2)
        + Number(0x1301, 2) + Number(0x1302, 2) + Number(1, 1) + Number(0, 1) + Number(extensions.size(), 2)
        + extensions;
    return Number(1, 1) + Number(body.size(), 3) + body;
}

} // namespace

TEST(TlsGroupsTest, X25519MovesAheadOfTheNistCurvesAndNothingElseChanges) {
    struct Row {
        const char* name;
        std::vector<uint16_t> offered;
        std::vector<uint16_t> expected; // empty: the host's order stays
    };
    // X25519 moves to just before the first NIST curve, not to the front: in the second row it
    // passes secp256r1 and x448 but stays behind ffdhe2048.
    const Row rows[] = {
        {"a NIST curve first, X25519 last",
         {kTlsGroupSecp384r1, kTlsGroupSecp521r1, kTlsGroupSecp256r1, kTlsGroupX25519},
         {kTlsGroupX25519, kTlsGroupSecp384r1, kTlsGroupSecp521r1, kTlsGroupSecp256r1}},
        {"other groups ahead of the NIST curves keep their place",
         {kFfdhe2048, kTlsGroupSecp256r1, kX448, kTlsGroupX25519},
         {kFfdhe2048, kTlsGroupX25519, kTlsGroupSecp256r1, kX448}},
        {"X25519 already first", {kTlsGroupX25519, kTlsGroupSecp256r1, kX448}, {}},
        {"a hybrid group first, X25519 ahead of the curves", {kX25519Mlkem768, kTlsGroupX25519, kTlsGroupSecp256r1}, {}},
        {"no X25519: the host forbids it", {kTlsGroupSecp384r1, kTlsGroupSecp256r1}, {}},
        {"no NIST curve", {kX448, kTlsGroupX25519}, {}},
        {"nothing offered", {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, X25519AheadOfNistCurves(row.offered));
    }
}

TEST(TlsGroupsTest, TheGroupsOfAClientHelloAndNothingFromABrokenOne) {
    const std::vector<uint16_t> groups = {kTlsGroupSecp384r1, kTlsGroupX25519};
    const std::string hello = Hello(groups);
    EXPECT_EQ(groups, ClientHelloGroups(hello));
    EXPECT_TRUE(ClientHelloGroups(Hello({})).empty());
    // Cut anywhere, the message names no group and nothing is read past its end.
    for (size_t length = 0; length < hello.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_TRUE(ClientHelloGroups(hello.substr(0, length)).empty());
    }
    std::string notHello = hello;
    // The first byte is the handshake type, and 1 marks a ClientHello.
    notHello[0] = 2;
    EXPECT_TRUE(ClientHelloGroups(notHello).empty());
    std::string oddList = hello;
    // The last four bytes are the two groups, so the fifth from the end is the low byte of the
    // list length. It changes from 4 to 3.
    oddList[oddList.size() - 5] = 3; // the list's length, odd and no longer the extension's
    EXPECT_TRUE(ClientHelloGroups(oddList).empty());
}

} // namespace ferrow
