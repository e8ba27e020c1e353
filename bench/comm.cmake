veltra_bench(comm_bench comm_bench.cc LIBS vlib)
