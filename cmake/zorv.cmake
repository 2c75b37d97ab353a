# Shared build settings and helpers of the zorv areas.

# Unwind tables everywhere: exceptions of the OS layer (guest exit, thread
# exit) pass through frames of the translated code.
add_compile_options(-funwind-tables -fasynchronous-unwind-tables -fno-strict-aliasing)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wall> $<$<COMPILE_LANGUAGE:CXX>:-Wextra>)
if(ZORV_WERROR)
  add_compile_options(-Werror)
endif()
if(ZORV_SANITIZE)
  add_compile_options(-fsanitize=${ZORV_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZORV_SANITIZE})
  # Undefined behaviour ends the run at its first report, like an ASan one.
  if(ZORV_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  # GCC's instrumentation for these makes its maybe-uninitialized analysis
  # report standard-library code (std::regex) falsely; the uninstrumented
  # builds keep that warning.
  if(ZORV_SANITIZE MATCHES "address|undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  endif()
  # Leak checks: the program and the test executables keep the Vulkan
  # driver and layers loaded (see the file).
  if(ZORV_SANITIZE MATCHES "address")
    set(ZORV_KEEP_LIBRARIES ${PROJECT_SOURCE_DIR}/cmake/keep_outside_libraries.cpp)
  endif()
endif()
if(ZORV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# zorv_area(<area> [DEPS <libs>...] [SOURCES <files>...])
# One static library zorv_<area> from every .cpp in the area's folder (and the
# extra SOURCES); public headers sit in the area's folder and are included as
# "<area>/<header>.h".
function(zorv_area area)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs AND NOT A_SOURCES)
    return()
  endif()
  add_library(zorv_${area} STATIC ${srcs} ${A_SOURCES})
  target_include_directories(zorv_${area} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zorv_${area} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# zorv_test(<area> [DEPS <libs>...] [POINTER_TESTS <gtest filter>])
# One GoogleTest executable test_<area> from every .cpp in tests/<area>/.
# The tests that POINTER_TESTS names move or read the X server's one pointer:
# they hold the lock "x_pointer", so that no two of them run at once under
# a parallel CTest.
function(zorv_test area)
  cmake_parse_arguments(A "" "POINTER_TESTS" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${area} ${srcs} ${PROJECT_SOURCE_DIR}/cmake/test_env.cpp ${ZORV_KEEP_LIBRARIES})
  target_compile_definitions(test_${area} PRIVATE ZORV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZORV_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(test_${area} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR})
  # The environment the tests read (ZORV_SOURCE_DIR, ZORV_BINARY_DIR,
  # SDL_AUDIO_DRIVER) is set by cmake/test_env.cpp inside each executable.
  if(A_POINTER_TESTS)
    gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${A_POINTER_TESTS}")
    gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST TEST_FILTER "${A_POINTER_TESTS}"
      PROPERTIES RESOURCE_LOCK x_pointer)
  else()
    gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
