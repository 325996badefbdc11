# Helpers every folder uses to declare its library, tests, fuzz targets and benchmarks.
#
#   nimbrel_library(<package> SOURCES a.cpp b.cpp DEPS nimbrel_base ...)
#       -> target nimbrel_<package>, include root is the project's top folder
#   nimbrel_test(<name> SOURCES x_test.cpp DEPS nimbrel_<package> [LABELS unit|e2e] [TIMEOUT s])
#   nimbrel_e2e_share(<test>)   -> an end-to-end test added with add_test takes its share of the machine
#   nimbrel_fuzz(<name> SOURCE fuzz.cpp DEPS ... [CORPUS dir])
#   nimbrel_bench(<name> SOURCES b.cpp DEPS ...)

function(nimbrel_library package)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(nimbrel_${package} STATIC ${ARG_SOURCES})
  target_include_directories(nimbrel_${package} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(nimbrel_${package} PUBLIC ${ARG_DEPS})
endfunction()

function(nimbrel_test name)
  if(NIMBREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # nimbrel_textmatch: the tests' regular expressions (testing/textmatch), pulled in only where used.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nimbrel_textmatch GTest::gmock GTest::gtest_main)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "NIMBREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};NIMBREL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if("e2e" IN_LIST ARG_LABELS)
    nimbrel_e2e_share(${name})
  endif()
endfunction()

# An end-to-end test drives many sanitized programs at once (the simulated Mac's commands, the
# helper, dnsmasq, the stand-in core, a web engine), each with the time limit the product gives it:
# counted as four processors, so a parallel run never starts more than two of them at once.
function(nimbrel_e2e_share name)
  set_tests_properties(${name} PROPERTIES PROCESSORS 4)
endfunction()

# Fuzz targets build only in the clang fuzz preset; in other builds they are compiled once as a
# plain program that replays its seed corpus, so they never rot.
function(nimbrel_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(NIMBREL_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY NIMBREL_FUZZ_TARGETS "${name}|${ARG_CORPUS}")
  else()
    # One replay main for every target, compiled once.
    if(NOT TARGET nimbrel_fuzz_replay_main)
      add_library(nimbrel_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/internal/base/fuzz_replay_main.cc)
    endif()
    add_executable(${name} ${ARG_SOURCE} $<TARGET_OBJECTS:nimbrel_fuzz_replay_main>)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    if(ARG_CORPUS)
      add_test(NAME ${name}_replay COMMAND ${name} ${ARG_CORPUS})
      set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 120)
    endif()
  endif()
endfunction()

function(nimbrel_bench name)
  if(NIMBREL_FUZZ OR NOT NIMBREL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nimbrel_benchkit benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY NIMBREL_BENCH_TARGETS ${name})
endfunction()

# The usual shape of a package folder, declared in one line:
#   nimbrel_package(<package> DEPS <libs...> [TEST_DEPS <libs...>] [E2E_DEPS <libs...>] [BENCH_DEPS <libs...>])
# builds nimbrel_<package> from every *.cpp of the folder except
#   *_test.cpp      -> one unit test program <package>_test (label unit)
#   *_e2e_test.cpp  -> one program <package>_e2e_test (label e2e; needs root and the rig); E2E_DEPS
#                      (such as nimbrel_rigtest) link into it alone, not into fuzz targets
#   *_fuzz.cpp      -> one fuzz target each, seeds in testdata/fuzz/<target>/, linking the package's
#                      library only
#   *_bench.cpp     -> one benchmark program bench_<package>; BENCH_DEPS (such as nimbrel_benchkit_heap)
#                      link into it alone
# New files are picked up without editing CMake.
function(nimbrel_package package)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;E2E_DEPS;BENCH_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(e2e_sources "")
  set(fuzz_sources "")
  set(bench_sources "")
  foreach(src IN LISTS all_sources)
    get_filename_component(name ${src} NAME)
    if(name MATCHES "_e2e_test\\.cpp$")
      list(APPEND e2e_sources ${src})
    elseif(name MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(name MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(name MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  nimbrel_library(${package} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(test_sources)
    nimbrel_test(${package}_test SOURCES ${test_sources} DEPS nimbrel_${package} ${ARG_TEST_DEPS})
  endif()
  if(e2e_sources)
    nimbrel_test(${package}_e2e_test SOURCES ${e2e_sources} DEPS nimbrel_${package} ${ARG_TEST_DEPS} ${ARG_E2E_DEPS}
      LABELS e2e TIMEOUT 600)
  endif()
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(target ${src} NAME_WE)
    # The package's library alone: the test libraries (the stand-in core and its HTTP server, the
    # soak equipment) are no input of any harness, and the clang build would compile them for nothing.
    nimbrel_fuzz(${target} SOURCE ${src} DEPS nimbrel_${package}
      CORPUS ${dir}/testdata/fuzz/${target})
  endforeach()
  if(bench_sources)
    nimbrel_bench(bench_${package} SOURCES ${bench_sources} DEPS nimbrel_${package} ${ARG_TEST_DEPS} ${ARG_BENCH_DEPS})
  endif()
endfunction()
