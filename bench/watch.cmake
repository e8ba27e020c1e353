# The watching routes ("/metrics", "/history") with 8 virtual boards, and the history's memory: needs the
# test build's board library; the program re-starts itself under umockdev-wrapper.
if(TARGET vt01virtual)
    veltra_bench(watch_bench watch_bench.cc LIBS vt01virtual api)
endif()
