/*
 * Checks a configuration file as the miner's start reads it: an absent, unreadable or non-object
 * file gives one problem and stops there; otherwise problemsOf lists each refused value and a
 * missing account.
 */
#include "config/confcheck.h"

#include <fmt/format.h>

#include "config/conf.h"
#include "utils/format.h"
#include "vlib/afile.h"

int ConfCheck::exitCode() const
{
    if (problems.empty())
        return confCheckGood;
    // With noAccount set, a lone problem can only be the account line.
    return noAccount && problems.size() == 1 ? confCheckNoAccount : confCheckBroken;
}

ConfCheck checkConfFile(const AString& file)
{
    ConfCheck check;
    const AString where = printableText(file);
    if (!AFile::exists(file)) {
        check.problems.push_back(fmt::format("Error loading config (does not exist): {}", where));
        return check;
    }
    vtjs::value document;
    if (const AString why = Conf::readDocument(file, document); !why.empty()) {
        check.problems.push_back(fmt::format("Error loading config ({}): {}", why, where));
        return check;
    }
    check.problems = Conf::problemsOf(document, file, check.noAccount);
    return check;
}
