# The throwaway PostgreSQL server of the database tests, as a CTest fixture named "postgres":
# pg_start runs tests/pg/start.sh before the first test that needs it, pg_stop runs stop.sh after
# the last one (also when tests fail). The tests find the server through QUORPY_PG_DIR, where
# start.sh writes the connection strings.
set(QUORPY_PG_DIR ${CMAKE_BINARY_DIR}/pg-fixture)  # in every directory that includes this file
include_guard(GLOBAL)

add_test(NAME pg_start COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/start.sh ${QUORPY_PG_DIR})
set_tests_properties(pg_start PROPERTIES FIXTURES_SETUP postgres LABELS database TIMEOUT 120)
add_test(NAME pg_stop COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/stop.sh ${QUORPY_PG_DIR})
set_tests_properties(pg_stop PROPERTIES FIXTURES_CLEANUP postgres LABELS database TIMEOUT 60)

# Registers the tests of a GoogleTest executable: suites whose names start with "Postgres" need the
# server (label database), the rest are unit tests.
function(quorpy_discover_pg_tests target)
  gtest_discover_tests(${target} TEST_FILTER "-Postgres*" TEST_LIST ${target}_unit_tests
                       PROPERTIES LABELS unit)
  gtest_discover_tests(${target} TEST_FILTER "Postgres*" TEST_LIST ${target}_database_tests
                       PROPERTIES LABELS database FIXTURES_REQUIRED postgres TIMEOUT 60
                                  ENVIRONMENT "QUORPY_PG_DIR=${QUORPY_PG_DIR}")
endfunction()
