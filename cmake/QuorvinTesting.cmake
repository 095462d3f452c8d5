# A binary whose every test skipped itself exits 77, which quorvin_add_test makes CTest count as
# skipped rather than passed (tests/support/skip_aware_main.cpp).
add_library(quorvin_gtest_main STATIC "${PROJECT_SOURCE_DIR}/tests/support/skip_aware_main.cpp")
target_link_libraries(quorvin_gtest_main PUBLIC GTest::gtest)
quorvin_warnings(quorvin_gtest_main)

# Every test runs in tests/support/sandbox: a network namespace of its own (so the build's fixed
# service port never meets another test's or another run's), a temporary home and XDG folders
# that go with it, and a desktop made only of the test's own folders. Where this machine cannot
# make a network namespace, the tests that start the local service run one at a time instead.
set(QUORVIN_SANDBOX "${PROJECT_SOURCE_DIR}/tests/support/sandbox")
if(NOT DEFINED CACHE{QUORVIN_TEST_NAMESPACES})
  execute_process(COMMAND unshare --net --pid --fork --mount --mount-proc true
                  RESULT_VARIABLE as_root OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND unshare --user --map-current-user --net --pid --fork --mount
                          --mount-proc true
                  RESULT_VARIABLE as_user OUTPUT_QUIET ERROR_QUIET)
  if(as_root EQUAL 0 OR as_user EQUAL 0)
    set(namespaces ON)
  else()
    set(namespaces OFF)
    message(WARNING "No network namespace can be made here (unshare as root or in a user "
                    "namespace): the tests that start the local service will run one at a time.")
  endif()
  set(QUORVIN_TEST_NAMESPACES ${namespaces} CACHE BOOL
      "Tests run in network namespaces of their own (found at configure time)")
endif()

# quorvin_service_test(<test>...): marks a test that starts the local service on the fixed port; without
# network namespaces such tests take a lock that keeps them from running at the same time.
function(quorvin_service_test)
  if(NOT QUORVIN_TEST_NAMESPACES)
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK local_service)
  endif()
endfunction()

# quorvin_without_web_view(<target>...): test programs that run no WebKit in their own process.
# The target tests-without-web-view builds just them (and what they need): what the
# ThreadSanitizer run tests, so that it compiles nothing it would not run.
function(quorvin_without_web_view)
  set_property(GLOBAL APPEND PROPERTY QUORVIN_TESTS_WITHOUT_WEB_VIEW ${ARGN})
endfunction()

# quorvin_add_test(<name> SOURCES <files...> [LIBS <targets...>] [ARGS <arguments...>] [GUI]
#                  [SERVICE] [WEB_VIEW] [TIMEOUT <s>])
#
# One GoogleTest binary, one CTest entry, run in the sandbox. GUI tests also get an X server
# (Xvfb) and a private session bus of their own. SERVICE tests start the local HTTPS service on
# the fixed test port (see quorvin_service_test).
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
  quorvin_precompiled(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(command "${QUORVIN_SANDBOX}")
  if(T_GUI)
    list(APPEND command --display --bus)
  endif()
  list(APPEND command -- $<TARGET_FILE:${name}>)
  add_test(NAME ${name} COMMAND ${command} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
  quorvin_sanitizer_environment(${name})
  if(T_SERVICE)
    quorvin_service_test(${name})
  endif()
  if(T_WEB_VIEW OR quorvin_test_support IN_LIST T_LIBS)
    set_property(TEST ${name} APPEND PROPERTY LABELS web-view)
  else()
    quorvin_without_web_view(${name})
  endif()
endfunction()
