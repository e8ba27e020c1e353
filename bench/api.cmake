veltra_bench(api_bench api_bench.cc LIBS api)
