# Notify-to-work latency through the pool connection, the miner core and 8 virtual boards: needs the
# test build's board library and the test pool; the program re-starts itself under umockdev-wrapper.
if(TARGET vt01virtual)
    add_executable(miningroad_bench miningroad_bench.cc)
    target_link_libraries(miningroad_bench PRIVATE vt01virtual mining pools benchmark::benchmark)
    target_compile_definitions(miningroad_bench PRIVATE VELTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
