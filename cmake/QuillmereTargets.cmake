# quillmere_add_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per area. Headers live beside their sources; includes are written
# from src/ ("Core/Uuid.hpp"), so the area folder is part of every include path.
function(quillmere_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE quillmere_flags ${ARG_PRIVATE_DEPS})
endfunction()

# quillmere_add_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# Labels: `unit` tests are fast, need no service and also run under the sanitizer build;
# `slow` tests run in their own CTest group; `service` tests need a daemon the test starts;
# `gui` tests need Qt. Every case is its own CTest entry so CTest spreads them over all cores.
function(quillmere_add_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE quillmere_test_support ${ARG_DEPS} quillmere_flags)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# quillmere_add_bench(<target> SOURCES ... [DEPS ...])
function(quillmere_add_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark_main quillmere_flags)
  set_property(GLOBAL APPEND PROPERTY QUILLMERE_BENCHES ${target})
endfunction()
