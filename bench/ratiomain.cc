// The main of every benchmark program that has none of its own: the ratio report.
#include "bench/ratio.h"

int main(int argc, char** argv)
{
    return runBenchmarksWithRatios(argc, argv);
}
