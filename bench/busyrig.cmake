# The reports of 64 in-process boards that are all mid-transfer, against the API on loopback (wrk).
veltra_bench(busyrig_bench busyrig_bench.cc LIBS api)
