# Board passes of the device manager and the miner core on 8 and 64 virtual boards on a mocked bus:
# it needs the test build's board library; the program re-starts itself under umockdev-wrapper.
if(TARGET vt01virtual)
    add_executable(miner_bench miner_bench.cc)
    target_link_libraries(miner_bench PRIVATE vt01virtual mining benchmark::benchmark)
endif()
