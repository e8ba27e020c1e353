veltra_bench(crypto1_bench ${CMAKE_CURRENT_LIST_DIR}/crypto1_bench.cc LIBS crypto OpenSSL::Crypto)
