# Script mode: node's test runner, with the packages scripts/setup --tests installed (never
# installed here: a missing or stale install fails).
set(lock "${DIR}/package-lock.json")
set(marker "${DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${marker}" OR "${lock}" IS_NEWER_THAN "${marker}")
  message(FATAL_ERROR "the MCP client's node packages in ${DIR} are missing or older than its "
                      "package-lock.json: run scripts/setup --tests (npm ci there) before the tests")
endif()
set(ENV{KT_MCP_HARNESS} "${HARNESS}")
execute_process(COMMAND "${NODE}" --test --test-reporter=spec mcp_client.test.mjs WORKING_DIRECTORY "${DIR}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "MCP client tests failed (${rc})")
endif()
