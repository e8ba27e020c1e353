veltra_bench(crypto2_bench crypto2_bench.cc LIBS crypto)
