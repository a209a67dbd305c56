# devstack_fixture(NAME [PROGRAM path]): a ctest fixture NAME that runs one
# devstack for every test that has FIXTURES_REQUIRED NAME.
#
# Sets in the caller's scope:
#   NAME_PORT_FILE    file holding the port once the fixture is up
#   NAME_ENVIRONMENT  list for the ENVIRONMENT test property:
#                     DEVSTACK_PORT_FILE, DEVSTACK_TOKEN, DEVSTACK_LANGFUSE_PUBLIC_KEY,
#                     DEVSTACK_LANGFUSE_SECRET_KEY
# PROGRAM defaults to the devstack target of this build; a cross build passes
# the path of a native devstack.
# Tests of one fixture share one devstack: give the tests that add faults or
# reset it a RESOURCE_LOCK of NAME, or use their own fixture.
set(DEVSTACK_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(devstack_fixture name)
  cmake_parse_arguments(arg "" "PROGRAM" "" ${ARGN})
  if(NOT arg_PROGRAM)
    set(arg_PROGRAM $<TARGET_FILE:devstack>)
  endif()
  set(dir ${CMAKE_BINARY_DIR}/devstack-fixtures/${name})
  set(token devstack-token)
  set(public pk-lf-devstack)
  set(secret sk-lf-devstack)
  add_test(NAME ${name}.start
    COMMAND sh ${DEVSTACK_SOURCE_DIR}/fixture.sh start ${arg_PROGRAM} ${dir} ${token} ${public}:${secret})
  set_tests_properties(${name}.start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 30)
  add_test(NAME ${name}.stop COMMAND sh ${DEVSTACK_SOURCE_DIR}/fixture.sh stop ${dir})
  set_tests_properties(${name}.stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 30)
  set(${name}_PORT_FILE ${dir}/port PARENT_SCOPE)
  set(${name}_ENVIRONMENT
    DEVSTACK_PORT_FILE=${dir}/port DEVSTACK_TOKEN=${token}
    DEVSTACK_LANGFUSE_PUBLIC_KEY=${public} DEVSTACK_LANGFUSE_SECRET_KEY=${secret}
    PARENT_SCOPE)
endfunction()
