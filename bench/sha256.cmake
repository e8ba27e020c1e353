if(TARGET OpenSSL::Crypto)
    veltra_bench(sha256_bench sha256_bench.cc LIBS vlib OpenSSL::Crypto)
endif()
