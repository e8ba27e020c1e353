# Programming benchmark: four virtual boards on a mocked bus, so it needs the test build's board
# library; the program re-starts itself under umockdev-wrapper.
if(TARGET vt01virtual)
    add_executable(programmer_bench programmer_bench.cc)
    target_link_libraries(programmer_bench PRIVATE vt01virtual devices benchmark::benchmark)
endif()
