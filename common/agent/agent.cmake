# The agent channel's server side: the server library (linked by tests and by
# the deliverable) and QBXCommAgent.dll, which exports HVOAS_StartAgentServer
# and HVOAS_StopAgentServer and hides everything else. The request clients
# are part of qbxcommon (common/src/Agent*.cpp).
set(AGENT_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB AGENT_SERVER_SOURCES CONFIGURE_DEPENDS ${AGENT_DIR}/src/*.cpp)
add_library(qbxagentserver STATIC ${AGENT_SERVER_SOURCES})
target_include_directories(qbxagentserver PUBLIC ${AGENT_DIR}/include PRIVATE ${AGENT_DIR}/src)
target_link_libraries(qbxagentserver PUBLIC qbxcommon)

add_library(QBXCommAgent SHARED ${AGENT_DIR}/exports/CommAgentExports.cpp)
target_link_libraries(QBXCommAgent PRIVATE qbxagentserver)
target_include_directories(QBXCommAgent PUBLIC ${AGENT_DIR}/include ${AGENT_DIR}/../include)
target_link_options(QBXCommAgent PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
quenbox_deliverable(QBXCommAgent FILE QBXCommAgent.dll)

# Tests. The test programs live in one folder with the stand-in QBXSync.exe
# (a sync server with a recording sink) and a client program; tests that
# need the sync client to start QBXSync.exe install both into the machine
# root's install folder and run the client from there.
set(AGENT_TEST_DIR ${CMAKE_BINARY_DIR}/test-agent)
add_executable(agent_test_host ${AGENT_DIR}/tests/helpers/agent_host.cpp)
target_link_libraries(agent_test_host PRIVATE QBXCommAgent qbxcommon)
target_include_directories(agent_test_host PRIVATE ${AGENT_DIR}/tests)
set_target_properties(agent_test_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AGENT_TEST_DIR})
add_executable(agent_test_qbxsync ${AGENT_DIR}/tests/helpers/agent_host.cpp)
target_link_libraries(agent_test_qbxsync PRIVATE QBXCommAgent qbxcommon)
target_include_directories(agent_test_qbxsync PRIVATE ${AGENT_DIR}/tests)
set_target_properties(agent_test_qbxsync PROPERTIES OUTPUT_NAME QBXSync SUFFIX .exe
                      RUNTIME_OUTPUT_DIRECTORY ${AGENT_TEST_DIR})
add_executable(agent_test_client ${AGENT_DIR}/tests/helpers/agent_client.cpp)
target_link_libraries(agent_test_client PRIVATE qbxcommon)
set_target_properties(agent_test_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AGENT_TEST_DIR})
file(GLOB AGENT_TESTS CONFIGURE_DEPENDS ${AGENT_DIR}/tests/test_*.cpp)
foreach(src ${AGENT_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "^test_" "" stem ${stem})
  quenbox_add_test(agent_${stem} SOURCES ${src} LIBS qbxagentserver qbxcommon qbxcommon_testing)
  target_include_directories(agent_${stem} PRIVATE ${AGENT_DIR}/tests ${AGENT_DIR}/../tests)
  set_target_properties(agent_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${AGENT_TEST_DIR})
  add_dependencies(agent_${stem} agent_test_host agent_test_qbxsync agent_test_client QBXCommAgent)
  set_property(TEST agent_${stem} APPEND PROPERTY ENVIRONMENT "QBX_AGENT_TEST_DIR=${AGENT_TEST_DIR}")
endforeach()
