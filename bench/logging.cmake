veltra_bench(logging_bench logging_bench.cc LIBS vlib)
