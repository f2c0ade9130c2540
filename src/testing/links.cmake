# Libraries the test builders need; each helper adds what its builders use.
target_link_libraries(tarvex_testing PUBLIC tarvex_store PRIVATE SQLite::SQLite3)
target_link_libraries(tarvex_testing PRIVATE PkgConfig::LIBZIP)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(WIN32)
  # OpenSSL for the tests only (cmake/windows.cmake), public: the headers of the test keys and of
  # the loopback server (cpp-httplib with its TLS part, as Debian's build has it) include it.
  target_compile_definitions(tarvex_testing PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(tarvex_testing PUBLIC PkgConfig::HTTPLIB tarvex_test_openssl)
else()
  target_link_libraries(tarvex_testing PUBLIC PkgConfig::HTTPLIB PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
# The scripted services of fake_systemctl stand behind the control module's seams on Windows.
target_link_libraries(tarvex_testing PRIVATE tarvex_control)
