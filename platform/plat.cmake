# TLS client: OpenSSL's SSL library besides its crypto one.
target_link_libraries(plat PRIVATE OpenSSL::SSL)
# The TLS client's tests talk to real peers (proxies, an HTTPS server) from
# the shared test-peer kit, whose target is defined later in the tree.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quenbox_plat_link_testpeers)
function(quenbox_plat_link_testpeers)
  foreach(t plat_tlsclient)
    if(TARGET ${t} AND TARGET qbx_testpeers)
      target_link_libraries(${t} PRIVATE qbx_testpeers)
    endif()
  endforeach()
endfunction()
