# Tests that run against a real devstack process (the local backend and Langfuse stand-in).
#
# quorvane_devstack_test(name source...) is quorvane_test with the fixture devstack_client:
# one devstack for all of these tests, started by the test devstack_client.start (port 0,
# the port written to devstack-fixtures/devstack_client/port in the build folder) and stopped
# by devstack_client.stop, with the token "devstack-token" and the Langfuse keys
# "pk-lf-devstack:sk-lf-devstack". The tests find it through DEVSTACK_PORT_FILE (the only
# variable set: gtest_discover_tests splits a list-valued ENVIRONMENT) and hold the lock
# devstack_client, since they script faults on the shared instance.
#
# devstack is a Linux program: the cross build runs a native build's binary (Wine's
# processes reach it on 127.0.0.1). When the binary is absent the fixture starts nothing
# and the tests skip.
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  set(QUORVANE_DEVSTACK ${PROJECT_SOURCE_DIR}/build/native-asan/tools/devstack/devstack CACHE FILEPATH
      "native devstack program for the tests that need a server")
  set(devstack_program ${QUORVANE_DEVSTACK})
else()
  set(QUORVANE_DEVSTACK "" CACHE FILEPATH
      "devstack program for the tests that need a server; empty: the one this build makes")
  if(QUORVANE_DEVSTACK)
    set(devstack_program ${QUORVANE_DEVSTACK})
  elseif(EXISTS ${PROJECT_SOURCE_DIR}/tools/devstack/CMakeLists.txt)
    set(devstack_program $<TARGET_FILE:devstack>)
    set(devstack_target devstack)
  else()
    set(devstack_program ${CMAKE_BINARY_DIR}/no-devstack)
  endif()
endif()

set(devstack_dir ${CMAKE_BINARY_DIR}/devstack-fixtures/devstack_client)
add_test(NAME devstack_client.start COMMAND sh -c
  "if [ -x \"$1\" ]; then exec sh \"$2\" start \"$1\" \"$3\" devstack-token pk-lf-devstack:sk-lf-devstack; fi; rm -f \"$3/port\"; echo \"no devstack program at $1: the tests that need it skip\""
  devstack-start ${devstack_program} ${PROJECT_SOURCE_DIR}/tools/devstack/fixture.sh ${devstack_dir})
set_tests_properties(devstack_client.start PROPERTIES FIXTURES_SETUP devstack_client TIMEOUT 30)
add_test(NAME devstack_client.stop COMMAND sh ${PROJECT_SOURCE_DIR}/tools/devstack/fixture.sh stop ${devstack_dir})
set_tests_properties(devstack_client.stop PROPERTIES FIXTURES_CLEANUP devstack_client TIMEOUT 30)

function(quorvane_devstack_test name)
  add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/src/testing/test_main.cpp ${QUORVANE_MANIFEST_RC})
  target_link_libraries(${name} PRIVATE quorvane_core quorvane_testing ${QUORVANE_GTEST} quorvane_warnings)
  target_compile_definitions(${name} PRIVATE QUORVANE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  # Variables of the including folder are not seen where the function is called from.
  if(NOT CMAKE_CROSSCOMPILING AND NOT QUORVANE_DEVSTACK AND TARGET devstack)
    add_dependencies(${name} devstack)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED devstack_client RESOURCE_LOCK devstack_client
    ENVIRONMENT DEVSTACK_PORT_FILE=${CMAKE_BINARY_DIR}/devstack-fixtures/devstack_client/port)
endfunction()
