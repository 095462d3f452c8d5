# Precompiled headers: the standard library, nlohmann/json and (for tests) GoogleTest are most of
# what each of the project's files costs to compile, so they are parsed once per build, not once
# per file. Two hosts, since a library's objects (-fPIC) and a program's (-fPIE) cannot share one:
# quorvin_pch_library for the libraries above src/base, quorvin_pch_program for the test programs.
# QUORVIN_PRECOMPILED_HEADERS=OFF turns it off (each file then parses its headers itself).
option(QUORVIN_PRECOMPILED_HEADERS "Compile with precompiled standard, JSON and test headers" ON)

set(_quorvin_pch_common <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <utility> <variant> <vector>
    <nlohmann/json.hpp>)

if(QUORVIN_PRECOMPILED_HEADERS AND NOT QUORVIN_FUZZ_ONLY)
  # GTK's flags bring -pthread (which defines _REENTRANT) into most targets; a precompiled header
  # is only taken by files compiled with the same macros, so every target gets it.
  add_compile_options(-pthread)
  add_link_options(-pthread)
  file(WRITE "${PROJECT_BINARY_DIR}/pch_host.cpp" "// Only carries the precompiled headers.\n")
  add_library(quorvin_pch_library STATIC "${PROJECT_BINARY_DIR}/pch_host.cpp")
  set_target_properties(quorvin_pch_library PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(quorvin_pch_library PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(quorvin_pch_library PRIVATE ${_quorvin_pch_common})
  quorvin_warnings(quorvin_pch_library)
endif()

# quorvin_precompiled(<target>...): compiles the targets with the shared precompiled headers.
function(quorvin_precompiled)
  if(NOT TARGET quorvin_pch_library)
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      if(NOT TARGET quorvin_pch_program)
        message(FATAL_ERROR "quorvin_precompiled(${target}): no host for programs (tests off?)")
      endif()
      target_precompile_headers(${target} REUSE_FROM quorvin_pch_program)
    else()
      target_precompile_headers(${target} REUSE_FROM quorvin_pch_library)
    endif()
  endforeach()
endfunction()

# The host for test programs; called once GoogleTest is found.
function(quorvin_precompiled_tests_host)
  if(NOT TARGET quorvin_pch_library)
    return()
  endif()
  file(WRITE "${PROJECT_BINARY_DIR}/pch_program.cpp" "int main() { return 0; }\n")
  add_executable(quorvin_pch_program "${PROJECT_BINARY_DIR}/pch_program.cpp")
  set_target_properties(quorvin_pch_program PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(quorvin_pch_program PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
  target_precompile_headers(quorvin_pch_program PRIVATE ${_quorvin_pch_common} <gtest/gtest.h>)
  quorvin_warnings(quorvin_pch_program)
endfunction()
