// confcheck: what keeps the miner from starting on a configuration file as it is, or from mining for an account.
#pragma once

#include <vector>

#include "vlib/astring.h"

// The exit codes of the check: the miner would start on the file; it would not, or would read a value
// as its default; the one problem is that the file names no account.
constexpr int confCheckGood = 0;
constexpr int confCheckBroken = 1;
constexpr int confCheckNoAccount = 2;

struct ConfCheck
{
    std::vector<AString> problems; // one line each, file names and keys made printable
    bool noAccount = false;        // among them: "user" missing or empty

    // confCheckGood without problems, confCheckNoAccount when that is the only one, else confCheckBroken.
    int exitCode() const;
};

// Reads file as the miner's start does (the same reading, the same keys and types) and names each
// problem: a missing, unreadable or oversized file, a JSON syntax error by its line and column, a
// document that is no object, a value its key's reading refuses, no account.
ConfCheck checkConfFile(const AString& file);
