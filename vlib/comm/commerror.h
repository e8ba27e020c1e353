// CommError: the base of the request servers' exceptions, a message plus an int code.
#pragma once

#include <stdexcept>
#include <string>

class CommError : public std::runtime_error
{
public:
    explicit CommError(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
    virtual int code() const { return code_; }

private:
    int code_;
};
