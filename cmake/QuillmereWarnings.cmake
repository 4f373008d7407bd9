# Project-wide compile flags. Kept in an interface target so third-party code found
# through the system is never compiled with them.
add_library(quillmere_flags INTERFACE)
target_compile_options(quillmere_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter)
# {fmt} and JSON are in every precompiled header (cmake/QuillmereTargets.cmake), so every target
# sees them with the same definitions.
target_link_libraries(quillmere_flags INTERFACE fmt::fmt nlohmann_json::nlohmann_json)
# Qt's `emit`, `signals` and `slots` macros would rewrite the members of Core's Signal wherever Qt's
# headers come first (in the view layer's precompiled header they always do).
# _REENTRANT comes with the compile flags pkg-config gives for PulseAudio, X11 and libsecret; glibc
# ignores it, and defining it everywhere lets one precompiled header serve every target.
target_compile_definitions(quillmere_flags INTERFACE QT_NO_KEYWORDS _REENTRANT
  QUILLMERE_DEBUG_CHECKS=$<BOOL:${QUILLMERE_DEBUG_CHECKS}>)

if(QUILLMERE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings as errors (QUILLMERE_WERROR, set by CI) do not change any compile command: every
# compile keeps its messages beside its object, and this target, run after everything else is
# built, fails when any of them is a warning. So a developer's `make test` and CI's build share
# every object, and g++ 12's known false positives (see scripts/check-warnings) never fail.
function(quillmere_add_warnings_check)
  if(NOT QUILLMERE_WERROR)
    return()
  endif()
  quillmere_collect_targets(targets ${PROJECT_SOURCE_DIR})
  add_custom_target(check_warnings ALL
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-warnings ${PROJECT_BINARY_DIR}
    COMMENT "Checking that nothing compiled with a warning"
    VERBATIM)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      add_dependencies(check_warnings ${target})
    endif()
  endforeach()
endfunction()
