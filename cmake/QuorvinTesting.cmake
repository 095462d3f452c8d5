# A binary whose every test skipped itself exits 77, which quorvin_add_test makes CTest count as
# skipped rather than passed (tests/support/skip_aware_main.cpp).
add_library(quorvin_gtest_main STATIC "${PROJECT_SOURCE_DIR}/tests/support/skip_aware_main.cpp")
target_link_libraries(quorvin_gtest_main PUBLIC GTest::gtest)
quorvin_warnings(quorvin_gtest_main)

# quorvin_add_test(<name> SOURCES <files...> [LIBS <targets...>] [ARGS <arguments...>] [GUI]
#                  [SERVICE] [WEB_VIEW] [TIMEOUT <s>])
#
# One GoogleTest binary, one CTest entry. GUI tests run under their own X server (Xvfb) and a
# private session bus (dbus-run-session), see tests/support/gui-session. SERVICE tests start the
# local HTTPS service on the fixed test port, so they take a lock that keeps them from running at the same time.
# WEB_VIEW tests run WebKit in this process (tests linking quorvin_test_support always do); they
# carry the label "web-view", which the tsan test preset leaves out. A test whose every case
# skipped itself counts as skipped.
function(quorvin_add_test name)
  cmake_parse_arguments(T "GUI;SERVICE;WEB_VIEW" "TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest quorvin_gtest_main)
  # Header-only helpers in tests/support are reachable without linking the whole support library.
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    QUORVIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVIN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUORVIN_TESTDATA_DIR="${QUORVIN_TESTDATA_DIR}")
  quorvin_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(command $<TARGET_FILE:${name}>)
  if(T_GUI)
    set(command "${PROJECT_SOURCE_DIR}/tests/support/gui-session" ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
  quorvin_sanitizer_environment(${name})
  if(T_GUI)
    # No accessibility bus: it would only add a service to each private session bus.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "NO_AT_BRIDGE=1")
  endif()
  if(T_SERVICE)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK local_service)
  endif()
  if(T_WEB_VIEW OR quorvin_test_support IN_LIST T_LIBS)
    set_property(TEST ${name} APPEND PROPERTY LABELS web-view)
  endif()
endfunction()
