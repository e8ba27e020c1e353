veltra_bench(pools_bench pools_bench.cc LIBS pools)
