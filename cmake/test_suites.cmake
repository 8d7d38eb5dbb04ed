# Run after a test executable is linked: writes one ctest entry per suite of it,
# "<folder>/<Suite>", running the suite's tests in one process. A process start of the
# sanitizer build costs more than most tests, and a suite's tests share their set-up code.
# Inputs: -DEXE= -DFOLDER= -DOUT= -DWORKDIR= -DTIMEOUT= (seconds a test may take)
execute_process(COMMAND ${EXE} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
set(text "")
foreach(suite IN LISTS suites)
  set(n ${count_${suite}})
  # A hung test still ends its suite; the suites with most tests start first.
  math(EXPR limit "${TIMEOUT} + (${n} - 1) * ${TIMEOUT} / 3")
  string(APPEND text "add_test([=[${FOLDER}/${suite}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
         "set_tests_properties([=[${FOLDER}/${suite}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKDIR}]=] "
         "TIMEOUT ${limit} COST ${n} SKIP_RETURN_CODE 77)\n")
endforeach()
file(WRITE ${OUT} "${text}")
