veltra_bench(dashboard_bench dashboard_bench.cc LIBS api)
