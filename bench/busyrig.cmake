# The reports of 64 in-process boards that are all mid-transfer and 20 connected pools (the test pool),
# against the API on loopback (wrk).
veltra_bench(busyrig_bench busyrig_bench.cc LIBS api)
target_compile_definitions(busyrig_bench PRIVATE VELTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
