// Entry point of veltra-cli: the miner and its own command-line client.
#include <cstdio>

#include "version.h"

int main()
{
    std::printf("Veltra CLI Miner " VELTRA_VERSION_TEXT " \n");
    return 0;
}
