# Builds with the sanitizers named in QUORVIN_SANITIZE (e.g. "address,undefined" or "thread")
# and gives every test the run-time options that go with them: quorvin_sanitizer_environment().
#
# The system libraries (GLib, GTK, fontconfig, WebKit) are not instrumented. The few reports
# they cause that are not ours are suppressed by tests/sanitizers/*.supp, narrowly and each with
# its reason; nothing there names a frame of this project.

# quorvin_sanitizer_environment(<test>...): adds the sanitizers' run-time options to the tests'
# environment; every test of a sanitizer build gets them, so no run can miss the suppressions.
function(quorvin_sanitizer_environment)
  if(QUORVIN_SANITIZER_ENVIRONMENT)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${QUORVIN_SANITIZER_ENVIRONMENT})
  endif()
endfunction()

set(QUORVIN_SANITIZER_ENVIRONMENT "")
if(NOT QUORVIN_SANITIZE)
  return()
endif()

add_compile_options(-fsanitize=${QUORVIN_SANITIZE} -fno-omit-frame-pointer)
add_link_options(-fsanitize=${QUORVIN_SANITIZE})
if(QUORVIN_SANITIZE MATCHES "undefined")
  # Undefined behaviour stops the program, so a test that runs into it fails instead of going on
  # past a line on standard error.
  add_compile_options(-fno-sanitize-recover=undefined)
endif()

set(_supp "${CMAKE_CURRENT_LIST_DIR}/../tests/sanitizers")
cmake_path(NORMAL_PATH _supp)
if(QUORVIN_SANITIZE MATCHES "address")
  # intercept_tls_get_addr=0: GCC 12's runtime records each block of thread-local storage that
  # glibc allocates for a library loaded with dlopen (the program loads the shell so) and takes
  # its extent from a header it expects 16 bytes before the block. glibc allocates these blocks
  # with plain malloc, so a block that starts 16 bytes into a page gets ASan's own chunk header
  # read as its extent, and LeakSanitizer's scan of that range at exit ends in "Tracer caught
  # signal 11". Without the interception the blocks are found as the heap blocks they are, through
  # the thread's table of them, so what they point to still counts as reachable.
  list(APPEND QUORVIN_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:intercept_tls_get_addr=0"
    "LSAN_OPTIONS=suppressions=${_supp}/lsan.supp:print_suppressions=0"
    # GLib's slice allocator keeps freed blocks in magazines it still points to, which hides
    # leaked slices (GList nodes, GVariant parts) from LeakSanitizer; plain malloc shows them.
    "G_SLICE=always-malloc")
endif()
if(QUORVIN_SANITIZE MATCHES "undefined")
  list(APPEND QUORVIN_SANITIZER_ENVIRONMENT
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${_supp}/ubsan.supp")
endif()
if(QUORVIN_SANITIZE MATCHES "thread")
  list(APPEND QUORVIN_SANITIZER_ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${_supp}/tsan.supp:second_deadlock_stack=1:print_suppressions=0")
endif()
unset(_supp)

