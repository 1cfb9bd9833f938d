# Script mode: `npx --no-install TOOL` in web/ (TOOL is a list: the program and its arguments).
# The packages come from scripts/setup, never from a test: a missing or stale install fails.
set(lock "${WEB}/package-lock.json")
set(marker "${WEB}/node_modules/.package-lock.json")
if(NOT EXISTS "${marker}" OR "${lock}" IS_NEWER_THAN "${marker}")
  message(FATAL_ERROR "the node packages of ${WEB} are missing or older than its package-lock.json: "
                      "run scripts/setup (npm ci there) before the tests")
endif()
get_filename_component(npm_dir "${NPM}" DIRECTORY)
find_program(NPX npx HINTS "${npm_dir}" REQUIRED)
execute_process(COMMAND "${NPX}" --no-install ${TOOL} WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  list(JOIN TOOL " " shown)
  message(FATAL_ERROR "${shown} failed (${rc})")
endif()
