#include <gtest/gtest.h>

#include "crypto/echo.h"
#include "katcheck.h"

namespace {

TEST(Echo, KnownAnswersAtAllSizesInRandomSplits)
{
    const Digest<EchoContext> members[] = {
        {"echo224", 28, echo224Init, echo224Update, echo224AddBitsAndClose},
        {"echo256", 32, echo256Init, echo256Update, echo256AddBitsAndClose},
        {"echo384", 48, echo384Init, echo384Update, echo384AddBitsAndClose},
        {"echo512", 64, echo512Init, echo512Update, echo512AddBitsAndClose},
    };
    EXPECT_EQ(checkKnownAnswers("echo", members), 4u * 2048);
}

} // namespace
