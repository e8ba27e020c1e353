/*
 * Checks BLAKE-384 and BLAKE-512 against the competition vectors, with odd-byte-length whole-byte
 * messages closed by the plain close.
 */
#include <gtest/gtest.h>

#include "crypto/blake512.h"
#include "katcheck.h"

namespace {

TEST(Blake512, CompetitionKnownAnswers)
{
    const Digest<Blake512Context> members[] = {
        {"blake384", 48, blake384Init, blake384Update, blake384AddBitsAndClose, blake384Close},
        {"blake512", 64, blake512Init, blake512Update, blake512AddBitsAndClose, blake512Close},
    };
    // The file holds 2048 vectors per member, and the checker stops at the first mismatch, so a
    // short count marks a failure.
    EXPECT_EQ(checkKnownAnswers("blake", members), 2u * 2048);
}

} // namespace
