veltra_bench(vtjs_bench vtjs_bench.cc LIBS vlib nlohmann_json::nlohmann_json)
