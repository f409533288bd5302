// The agent's own exception type; thrown by the logger set-up and the JSON helpers.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace ferrow {

class ExceptionBase : public std::exception {
public:
    explicit ExceptionBase(std::string message) : mMessage(std::move(message)) {}
    ~ExceptionBase() override = default;
    const char* what() const noexcept override { return mMessage.c_str(); }

private:
    std::string mMessage;
};

} // namespace ferrow
