# Libraries the test builders need; each helper adds what its builders use.
target_link_libraries(tarvex_testing PUBLIC tarvex_store PRIVATE SQLite::SQLite3)
target_link_libraries(tarvex_testing PRIVATE PkgConfig::LIBZIP)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tarvex_testing PUBLIC PkgConfig::HTTPLIB PRIVATE OpenSSL::SSL OpenSSL::Crypto)
# The scripted services of fake_systemctl stand behind the control module's seams on Windows.
target_link_libraries(tarvex_testing PRIVATE tarvex_control)
