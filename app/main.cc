// Entry point of veltra-cli: the miner and its own command-line client.
#include "app/startup.h"

int main(int argc, char** argv)
{
    return runProcess(argc, argv);
}
