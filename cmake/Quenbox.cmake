# Build helpers shared by every folder.
include(QuenboxVersion)

# quenbox_deliverable(<target> FILE <product file name>)
# Places a program or shared library into dist/ under its product file name
# (QBXCommAgent.dll, Quenbox.exe ...), as the install folder has it.
function(quenbox_deliverable target)
  cmake_parse_arguments(D "" "FILE" "" ${ARGN})
  get_filename_component(stem "${D_FILE}" NAME_WE)
  get_filename_component(ext "${D_FILE}" EXT)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${stem}"
    PREFIX ""
    SUFFIX "${ext}"
    RUNTIME_OUTPUT_DIRECTORY ${QUENBOX_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${QUENBOX_DIST_DIR}
    BUILD_RPATH "\$ORIGIN"
    INSTALL_RPATH "\$ORIGIN")
  if(COMMAND quenbox_version_record)
    quenbox_version_record(${target} "${D_FILE}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION . LIBRARY DESTINATION .)
endfunction()

# Folders whose tests touch files, the registry, ini files, pipes, kernel
# objects or the database: their tests carry the label "user", and
# scripts/test run as root runs them a second time as an unprivileged uid.
set(QUENBOX_USER_TEST_FOLDERS platform common datamgr syncctrl tools)

# quenbox_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable, run by ctest. Every test gets a fresh machine
# root from plat_testing_main, so tests are hermetic and run in parallel.
function(quenbox_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+" folder "${rel}")
  if(folder IN_LIST QUENBOX_USER_TEST_FOLDERS)
    list(APPEND T_LABELS user)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} plat_testing_main GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QUENBOX_DIST=${QUENBOX_DIST_DIR};QUENBOX_SOURCE=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# quenbox_add_tests_in(<dir> PREFIX <p> LIBS ...): one test executable per
# <dir>/test_*.cpp, named <p>_<stem>.
function(quenbox_add_tests_in dir)
  cmake_parse_arguments(T "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "^test_" "" stem ${stem})
    quenbox_add_test(${T_PREFIX}_${stem} SOURCES ${src} LIBS ${T_LIBS})
  endforeach()
endfunction()

# quenbox_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark
# program, built by setup, never run by ctest.
function(quenbox_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# quenbox_link_server_api(<target> [EXPORTS <C names>...] [CXX_EXPORTS <patterns>...])
# Links the server API library (plvwebdavlib) with qbxcommon and plat into a
# deliverable as its own private copy: the deliverable's code is compiled with
# hidden symbols, no symbol of a static library is exported
# (--exclude-libs,ALL), and a version script exports only the deliverable's
# own entry points (C names; C++ ones as extern "C++" patterns such as
# "CHVOSyncDLLInterface::*"). The sync state database stays the process's
# one QBXDataMgr.dll. Two deliverables in one process thus keep their own
# cookie store, unique key and local address.
function(quenbox_link_server_api target)
  cmake_parse_arguments(P "" "" "EXPORTS;CXX_EXPORTS" ${ARGN})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    QUENBOX_SHARED_DATAMGR ON)
  target_link_libraries(${target} PRIVATE plvwebdavlib qbxcommon plat)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map")
  set(text "{\n")
  if(P_EXPORTS OR P_CXX_EXPORTS)
    string(APPEND text "  global:\n")
    foreach(name ${P_EXPORTS})
      string(APPEND text "    ${name};\n")
    endforeach()
    if(P_CXX_EXPORTS)
      string(APPEND text "    extern \"C++\" {\n")
      foreach(name ${P_CXX_EXPORTS})
        string(APPEND text "      ${name};\n")
      endforeach()
      string(APPEND text "    };\n")
    endif()
  endif()
  string(APPEND text "  local: *;\n};\n")
  file(GENERATE OUTPUT ${script} CONTENT "${text}")
  target_link_options(${target} PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
