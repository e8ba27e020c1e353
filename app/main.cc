// Entry point of veltra-cli: the miner and its own command-line client.
#include <cstdio>

int main()
{
    std::printf("Veltra CLI Miner 1.0.3RC11 \n");
    return 0;
}
