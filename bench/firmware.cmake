# Image download speed against the maker-services double on loopback.
veltra_bench(firmware_bench firmware_bench.cc LIBS devices)
target_compile_definitions(firmware_bench PRIVATE VELTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
