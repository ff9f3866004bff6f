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
