# Every library is the sources of its folder; every `*_test.cpp` beside them is a test program of its
# own, so one broken test file never hides the others.

# korvex_library(NAME DIR [DEPS ...]): builds DIR/*.cpp (tests excepted) into NAME.
function(korvex_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# korvex_tests(DIR LIBS ...): one test program per DIR/**/*_test.cpp, named after the file's path
# below DIR with each "/" made "_" (`adapters/cli_test.cpp` is `adapters_cli_test`, `cli_test.cpp`
# is `cli_test`), so that files of one name in different folders never clash. Files named
# `*_toolchain_test.cpp` drive real toolchains and carry the label `toolchain`; the others carry
# `unit` (or `e2e` below tests/e2e). A test that runs the built programs (it calls `korvex_exe()` or
# `cargo_korvex_exe()`, as every e2e test does) is built after them; the others need not wait.
# Nothing is built when the tests are off (no GoogleTest, or BUILD_TESTING off).
function(korvex_tests dir)
  if(NOT KORVEX_TESTS)
    return()
  endif()
  get_filename_component(test_root "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${test_root}/*_test.cpp")
  foreach(test_source IN LISTS tests)
    file(RELATIVE_PATH test_path "${test_root}" "${test_source}")
    string(REGEX REPLACE "\\.cpp$" "" test_name "${test_path}")
    string(REPLACE "/" "_" test_name "${test_name}")
    set(label unit)
    if(test_name MATCHES "_toolchain_test$")
      set(label toolchain)
    elseif(dir MATCHES "e2e")
      set(label e2e)
    endif()
    add_executable(${test_name} "${test_source}")
    # Test programs are compiled without optimisation: it nearly triples their compile speed,
    # and they spend their time waiting on toolchains, not computing.
    target_compile_options(${test_name} PRIVATE -O0)
    target_link_libraries(${test_name} PRIVATE ${ARGN} korvex_test_support GTest::gtest_main GTest::gmock)
    file(READ "${test_source}" test_text)
    string(REGEX MATCH "korvex_exe\\(" runs_programs "${test_text}")
    if(runs_programs OR dir MATCHES "e2e")
      add_dependencies(${test_name} korvex_program cargo_korvex_program)
    endif()
    gtest_discover_tests(${test_name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS ${label} TIMEOUT 900)
  endforeach()
endfunction()
