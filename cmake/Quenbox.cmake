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
  set_property(GLOBAL APPEND PROPERTY QUENBOX_DELIVERABLES ${target})
endfunction()

# Folders whose tests touch files, the registry, ini files, pipes, kernel
# objects or the database: their tests carry the label "user", and
# scripts/test run as root runs them a second time as an unprivileged uid.
set(QUENBOX_USER_TEST_FOLDERS platform common datamgr syncctrl syncapp hybrid tools)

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
  if(TARGET quenbox_test_pch)
    target_precompile_headers(${name} REUSE_FROM quenbox_test_pch)
    target_compile_definitions(${name} PRIVATE ${QUENBOX_TEST_PCH_DEFINES})
    quenbox_pch_cache(${name})
  endif()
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
# program, built by setup (not by scripts/test: it is not part of the target
# quenbox_suite), never run by ctest.
function(quenbox_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
                        QUENBOX_BENCHMARK ON)
endfunction()

# quenbox_link_server_api(<target> [EXPORTS <C names>...] [CXX_EXPORTS <patterns>...])
# Links the server API library (plvwebdavlib) with qbxcommon into a
# deliverable as its own private copy (plat is the process's one shared
# platform library): the deliverable's code is compiled with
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

# Test code, i.e. every source under a tests/ folder (test programs, their
# support files, the helper programs tests start), is compiled with these
# flags after the build type's: a test's own code needs no optimizer, and
# line tables are enough for a failure's backtrace. This halves the cost of
# those files, most of the build. Product code, the test peers and the
# benchmarks keep the build type's flags. -DQUENBOX_TEST_CXX_FLAGS="-O0 -g"
# for a debugger session in a test.
set(QUENBOX_TEST_CXX_FLAGS "-Og -g1" CACHE STRING "Compile flags of the sources under tests/ folders")
# The sanitizer build compiles the test code with AddressSanitizer only: the
# undefined-behaviour checks are made in the code compiled with them, the
# product's code keeps them all, and in the test code they cost a third of
# each source's compile time (the largest part of that build).
set(QUENBOX_TEST_FLAGS_IN_BUILD "${QUENBOX_TEST_CXX_FLAGS}")
if(QUENBOX_SANITIZE)
  string(APPEND QUENBOX_TEST_FLAGS_IN_BUILD " -fno-sanitize=undefined")
endif()

# The gtest and gmock headers cost some 2.4 s of every test source: compiled
# once into a precompiled header that every test program reuses (it is built
# by a small program of its own, with the test code's flags; a test program's
# sources are position-independent executables as that program's are).
# -Winvalid-pch names a source that could not use it (it then reads the
# headers as text: slower, the same program). A macro set on the command line
# that the C library's headers test must be the same in the header's build and
# its users', so the ones some libraries' flags bring are set for all of them:
# _FILE_OFFSET_BITS=64 (hiredis, Poco) on a 64-bit system, where it changes
# nothing, and Poco's _LARGEFILE64_SOURCE, _REENTRANT, _THREAD_SAFE and
# _XOPEN_SOURCE=500, which change nothing in C++ (the compiler's _GNU_SOURCE
# asks for every interface already). -DQUENBOX_TEST_PCH=OFF for none.
option(QUENBOX_TEST_PCH "Test programs share one precompiled gtest/gmock header" ON)
set(QUENBOX_TEST_PCH_DEFINES _LARGEFILE64_SOURCE _REENTRANT _THREAD_SAFE _XOPEN_SOURCE=500)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  list(APPEND QUENBOX_TEST_PCH_DEFINES _FILE_OFFSET_BITS=64)
endif()
list(TRANSFORM QUENBOX_TEST_PCH_DEFINES REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")

# ccache keeps nothing of a compile that reads a precompiled header unless it
# may ignore the header's macros and time macros (sloppiness pch_defines,
# time_macros) and, with GCC, the preprocessed text names the header
# (-fpch-preprocess): without both every test source is compiled again in
# every build folder. Only the header's program and the test programs get
# that sloppiness; product code keeps the user's ccache settings.
function(quenbox_pch_cache target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
  get_filename_component(launcher_name "${CCACHE_PROGRAM}" NAME)
  if(launcher_name STREQUAL "ccache")
    set_target_properties(${target} PROPERTIES
      CXX_COMPILER_LAUNCHER "env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endif()
endfunction()

if(QUENBOX_TEST_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/quenbox_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(quenbox_test_pch ${CMAKE_BINARY_DIR}/quenbox_test_pch.cpp)
  target_link_libraries(quenbox_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(quenbox_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  separate_arguments(pch_flags UNIX_COMMAND "${QUENBOX_TEST_FLAGS_IN_BUILD}")
  target_compile_options(quenbox_test_pch PUBLIC ${pch_flags} -Winvalid-pch)
  target_compile_definitions(quenbox_test_pch PRIVATE ${QUENBOX_TEST_PCH_DEFINES})
  set_target_properties(quenbox_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/build-tools)
  quenbox_pch_cache(quenbox_test_pch)
endif()

# quenbox_test_support(<name> SOURCES ... [LIBS ...]): files several test
# programs of a folder share, compiled once into a static library the test
# programs link (LIBS: what the files need, passed on to the test programs).
function(quenbox_test_support name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${S_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PUBLIC ${S_LIBS} plat_testing_main GTest::gtest GTest::gmock)
endfunction()

# Run once the whole tree is configured: gives the test code its flags (so
# that a folder's targets added with add_executable get them too), and
# defines quenbox_suite, every target the build makes but the benchmarks:
# what scripts/test builds before it runs ctest.
function(quenbox_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    quenbox_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# With QUENBOX_TEST_OBJECTS_FROM=<a normal build folder of the same tree>
# (the sanitizer build of scripts/test-sanitizers), test code is not compiled
# again: each test source's object is taken from that folder, which must have
# built the suite first (a missing object fails the link and names it). The
# product's code, the test support outside tests/ folders and the test peers
# are compiled with the sanitizers as before; every allocation goes through the
# sanitizers' allocator all the same, and what goes unchecked is the test
# code's own accesses. A target whose compile definitions name a file of the
# build folder (the path of a library a test copies) compiles its sources here,
# since the other folder's objects would name that folder's file.
function(quenbox_test_object_of target src out)
  get_target_property(sdir ${target} SOURCE_DIR)
  get_target_property(bdir ${target} BINARY_DIR)
  file(RELATIVE_PATH rel_bin ${CMAKE_BINARY_DIR} ${bdir})
  file(RELATIVE_PATH rel_src ${sdir} ${src})
  string(REPLACE "../" "__/" rel_src "${rel_src}")
  set(obj "${QUENBOX_TEST_OBJECTS_FROM}")
  if(rel_bin)
    string(APPEND obj "/${rel_bin}")
  endif()
  set(${out} "${obj}/CMakeFiles/${target}.dir/${rel_src}.o" PARENT_SCOPE)
endfunction()

function(quenbox_finish_tree)
  quenbox_collect_targets(${PROJECT_SOURCE_DIR} targets)
  separate_arguments(test_flags UNIX_COMMAND "${QUENBOX_TEST_FLAGS_IN_BUILD}")
  set(suite)
  set(done)
  # Test sources compiled here although objects are taken from elsewhere:
  # those of a target that names files of this folder (a source shared with
  # another target is one source of its folder, compiled for both).
  set(compiled_here)
  set(objects_from)
  if(QUENBOX_TEST_OBJECTS_FROM)
    cmake_path(ABSOLUTE_PATH QUENBOX_TEST_OBJECTS_FROM NORMALIZE OUTPUT_VARIABLE objects_from)
    string(REGEX REPLACE "/$" "" objects_from "${objects_from}")
    if(objects_from STREQUAL CMAKE_BINARY_DIR)
      message(FATAL_ERROR "QUENBOX_TEST_OBJECTS_FROM names this build folder")
    endif()
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(defs ${t} COMPILE_DEFINITIONS)
      if(defs AND ("${defs}" MATCHES "TARGET_FILE" OR "${defs}" MATCHES "${CMAKE_BINARY_DIR}"))
        get_target_property(dir ${t} SOURCE_DIR)
        get_target_property(sources ${t} SOURCES)
        foreach(src ${sources})
          if(NOT src MATCHES "^\\$<")
            cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
            list(APPEND compiled_here "${dir}|${abs}")
          endif()
        endforeach()
      endif()
    endforeach()
  endif()
  set(QUENBOX_TEST_OBJECTS_FROM "${objects_from}")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    get_target_property(bench ${t} QUENBOX_BENCHMARK)
    if(NOT excluded AND NOT bench)
      list(APPEND suite ${t})
    endif()
    if(type STREQUAL "UTILITY" OR NOT test_flags)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(src ${sources})
      if(src MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      if(NOT rel MATCHES "(^|/)tests/" OR rel MATCHES "^\\.\\./")
        continue()
      endif()
      if(QUENBOX_TEST_OBJECTS_FROM AND NOT "${dir}|${abs}" IN_LIST compiled_here AND abs MATCHES "\\.(cpp|cc|c)$")
        quenbox_test_object_of(${t} ${abs} obj)
        set_property(SOURCE ${abs} DIRECTORY ${dir} PROPERTY HEADER_FILE_ONLY ON)
        set_property(SOURCE ${obj} DIRECTORY ${dir} PROPERTY EXTERNAL_OBJECT ON)
        set_property(SOURCE ${obj} DIRECTORY ${dir} PROPERTY GENERATED ON)
        target_sources(${t} PRIVATE ${obj})
      elseif(NOT "${dir}|${abs}" IN_LIST done)
        list(APPEND done "${dir}|${abs}")
        set_property(SOURCE ${abs} DIRECTORY ${dir} APPEND PROPERTY COMPILE_OPTIONS ${test_flags})
      endif()
    endforeach()
  endforeach()
  add_custom_target(quenbox_suite)
  if(suite)
    add_dependencies(quenbox_suite ${suite})
  endif()
  # What the demo (scripts/run) and the end-to-end tests need: the install
  # folder and the tools that set up a machine root, serve it and drive it.
  get_property(deliverables GLOBAL PROPERTY QUENBOX_DELIVERABLES)
  add_custom_target(quenbox_demo)
  foreach(t ${deliverables} quenbox_resources qbx-drive-server qbx-machine
                 qbx-main-standin)
    if(TARGET ${t})
      add_dependencies(quenbox_demo ${t})
    endif()
  endforeach()
endfunction()
# Deferred twice: after the calls other folders deferred to the tree's end.
function(quenbox_defer_finish_tree)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quenbox_finish_tree)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quenbox_defer_finish_tree)
