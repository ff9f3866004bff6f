# Libraries of the logging, collector, archive and HTTP code.
target_link_libraries(qbxcommon PUBLIC CURL::libcurl OpenSSL::SSL PkgConfig::JSONCPP PkgConfig::MINIZIP ZLIB::ZLIB)
# Tests that talk to real peers (nginx, proxies, the in-process HTTPS server).
function(qbxcommon_link_test_peers)
  foreach(t common_http common_upload common_collector common_ip_util)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE qbx_testpeers)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL qbxcommon_link_test_peers)
# The agent channel (server library, QBXCommAgent.dll, its tests).
include(${CMAKE_CURRENT_LIST_DIR}/agent/agent.cmake)
