veltra_bench(mining_bench mining_bench.cc LIBS mining)
