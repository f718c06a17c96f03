# Configures the project with QUORVELLINE_GUI=OFF in BINARY_DIR, checks that Qt was never looked
# for, builds the bridge, the settings tool and the settings tests, and runs those tests. The
# metrics are left out too (QUORVELLINE_METRICS=OFF), the other part a server may go without: the
# bridge still builds and refuses --metrics-listen.
# Run by ctest as `cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... [-DLAUNCHER=...] -P`.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

set(launcher "")
if(LAUNCHER)
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER})
endif()
# No sanitizers: what can break here is the configuration and the includes, not the code, which
# the sanitizer builds test; warnings stay errors.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug
    -DQUORVELLINE_GUI=OFF -DQUORVELLINE_METRICS=OFF -DQUORVELLINE_WERROR=ON -DQUORVELLINE_SANITIZE= ${launcher})

# Every find_package(Qt6) leaves Qt6_DIR in the cache, found or not.
file(STRINGS ${BINARY_DIR}/CMakeCache.txt qt_entries REGEX "^Qt6")
if(qt_entries)
  message(FATAL_ERROR "the build without the window looked for Qt: ${qt_entries}")
endif()

run(${CMAKE_COMMAND} --build ${BINARY_DIR} -j 2 --target quorvelline-bridge quorvelline-config test_config)
run(${BINARY_DIR}/bin/test_config)
execute_process(COMMAND ${BINARY_DIR}/bin/quorvelline-bridge --metrics-listen 9190 RESULT_VARIABLE result
                ERROR_VARIABLE said)
if(NOT result EQUAL 2 OR NOT said MATCHES "this build has no metrics endpoint")
  message(FATAL_ERROR "the bridge without metrics did not refuse --metrics-listen (${result}): ${said}")
endif()
run(${CMAKE_COMMAND} -E chdir ${BINARY_DIR} ctest --output-on-failure -R _links_no_qt$)
