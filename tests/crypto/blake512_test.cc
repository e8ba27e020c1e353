#include <gtest/gtest.h>

#include "crypto/blake512.h"
#include "katfile.h"

namespace {

TEST(Blake512, CompetitionKnownAnswers)
{
    checkKnownAnswers("kat-blake.jsonl",
                      {streamingDigest("blake384", 48, blake384Init, blake384Update, blake384Close,
                                       blake384AddBitsAndClose),
                       streamingDigest("blake512", 64, blake512Init, blake512Update, blake512Close,
                                       blake512AddBitsAndClose)},
                      384);
}

} // namespace
