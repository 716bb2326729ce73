# Helpers shared by every library's CMakeLists.txt.

# qz_embed_files(<target> <namespace> <files...>)
# Turns text files into a generated C++ source that maps each file's relative
# path to its bytes, so catalogues are part of the program and nothing is read
# from disk at run time. The generated header declares:
#   std::optional<std::string_view> <namespace>::get(std::string_view path);
#   std::vector<std::string_view>   <namespace>::list();
function(qz_embed_files target ns base_dir)
  set(files ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embed_${ns})
  set(out_cpp ${out_dir}/${ns}.cpp)
  # The list goes to the script as one argument, its items joined by "|".
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DNS=${ns} -DBASE=${base_dir} -DOUT=${out_cpp}
            "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/QzEmbed.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/QzEmbed.cmake ${files}
    COMMENT "Embedding ${ns}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
endfunction()

# qz_add_tests(<dir> LIBS <libs...>)
# One executable per test file in <dir>:
#   *_test.cpp         label unit, each test case its own CTest entry
#   *_pgtest.cpp       label pg (starts throwaway PostgreSQL instances)
#   *_clustertest.cpp  label cluster (several servers on loopback), each case
#                      its own CTest entry
function(qz_add_tests dir)
  if(NOT QZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_files CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_pgtest.cpp ${dir}/*_clustertest.cpp)
  file(GLOB support_files CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  # The support files are compiled once into a library that every test of
  # the folder links, not once per test executable.
  set(support_lib "")
  if(support_files)
    get_filename_component(owner_dir ${dir} DIRECTORY)
    get_filename_component(owner ${owner_dir} NAME)
    set(support_lib ${owner}_test_support)
    add_library(${support_lib} STATIC ${support_files})
    target_link_libraries(${support_lib} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    target_include_directories(${support_lib} PUBLIC ${dir})
  endif()
  foreach(f ${test_files})
    get_filename_component(name ${f} NAME_WE)
    add_executable(${name} ${f})
    target_link_libraries(${name} PRIVATE ${support_lib} ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${name} PRIVATE ${dir})
    # A broken invariant a node checks aborts the test, and the servers a
    # test starts, at the step that broke it (rmc/README.md).
    if(name MATCHES "_pgtest$")
      add_test(NAME ${name} COMMAND ${name})
      set_tests_properties(${name} PROPERTIES LABELS pg TIMEOUT 600 ENVIRONMENT QZ_INVARIANTS=abort)
    elseif(name MATCHES "_clustertest$")
      # Every case starts its own cluster, so the cases run side by side. A
      # case runs several servers, their databases and client load: it
      # counts as two processors, so that the cases beside it do not starve
      # it past the servers' one-second SQL time limit.
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS cluster TIMEOUT 600 PROCESSORS 2
                           ENVIRONMENT QZ_INVARIANTS=abort)
    else()
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 120
                           ENVIRONMENT QZ_INVARIANTS=abort)
    endif()
  endforeach()
endfunction()

# qz_add_library(<name> LIBS <public libs...>)
# A static library from every .cpp below ./src, with ./src as its include root.
function(qz_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()
