// Helpers for tests that pin the wire bytes of protocol-buffer messages.
#pragma once

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace ferrow::test {

// The given bytes as a string, NUL bytes included.
inline std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The message's bytes. Partial: the runtime's own required-field check must not
// stand between a test and the bytes of an incomplete message.
inline std::string Serialize(const google::protobuf::Message& message) {
    std::string out;
    EXPECT_TRUE(message.SerializePartialToString(&out));
    return out;
}

} // namespace ferrow::test
