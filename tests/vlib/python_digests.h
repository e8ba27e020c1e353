// Digests from Python's hashlib, the independent oracle for the SHA tests.
#pragma once

#include <string>
#include <vector>

// The test message of length n: bytes (n * 31 + i * 7) mod 256.
std::string digestTestMessage(size_t n);
// Lower-case hex digests by hashlib.<algorithm> of digestTestMessage(n) for n = 0..maxLen.
std::vector<std::string> pythonDigests(const std::string& algorithm, size_t maxLen);
