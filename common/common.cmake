# Libraries of the logging, collector, archive and HTTP code.
target_link_libraries(qbxcommon PUBLIC CURL::libcurl PkgConfig::JSONCPP PkgConfig::MINIZIP ZLIB::ZLIB)
