# Libraries the test builders need; each helper adds what its builders use.
target_link_libraries(tarvex_testing PUBLIC tarvex_store PRIVATE SQLite::SQLite3)
target_link_libraries(tarvex_testing PRIVATE PkgConfig::LIBZIP)
