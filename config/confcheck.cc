#include "config/confcheck.h"

#include <fmt/format.h>

#include "config/conf.h"
#include "utils/format.h"
#include "vlib/afile.h"

namespace {

// " at line L, column C" of the byte at offset in text (both counted from 1); empty for no offset.
AString placeOf(const AString& text, int offset)
{
    if (offset < 0 || size_t(offset) > text.size())
        return {};
    size_t line = 1, column = 1;
    for (size_t i = 0; i < size_t(offset); ++i) {
        column = text[i] == '\n' ? 1 : column + 1;
        line += text[i] == '\n' ? 1 : 0;
    }
    return fmt::format(" at line {}, column {}", line, column);
}

} // namespace

int ConfCheck::exitCode() const
{
    if (problems.empty())
        return confCheckGood;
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
    int syntaxAt = -1;
    const AString why = Conf::readDocument(file, document, syntaxAt);
    if (!why.empty()) {
        AString place;
        if (syntaxAt >= 0)
            if (const auto bytes = readRegularFile(file, FollowLink))
                place = placeOf(AString(bytes->begin(), bytes->end()), syntaxAt);
        check.problems.push_back(fmt::format("Error loading config ({}{}): {}", why, place, where));
        return check;
    }
    check.problems = Conf::problemsOf(document, file, check.noAccount);
    return check;
}
