veltra_bench(stratum_bench stratum_bench.cc LIBS pools)
