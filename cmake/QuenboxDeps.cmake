# Libraries the project calls; the Debian packages that bring them are listed
# in scripts/packages.txt.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(QUENBOX_BENCH)
  find_package(benchmark REQUIRED)
endif()
# logging, collector and HTTP helper (libcurl with HTTP/2 via nghttp2, jsoncpp,
# minizip over zlib)
find_package(CURL REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
find_package(ZLIB REQUIRED)
# regular expressions from settings (linear time, no recursion)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The collector library and the connection map in platform/ send over
# libcurl; linked once the plat target exists.
function(quenbox_link_plat_curl)
  if(TARGET plat)
    target_link_libraries(plat PUBLIC CURL::libcurl)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quenbox_link_plat_curl)
# drive service stand-in (Boost.Beast over Boost.Asio, header-only besides system)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
