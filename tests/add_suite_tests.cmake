# Run by ctest (through TEST_INCLUDE_FILES): adds one test per GoogleTest suite of a binary.

function(mira_add_suite_tests name binary cost_data)
  set(properties ENVIRONMENT "MIRA_DEVICE_TYPE=all" TIMEOUT 3600)
  execute_process(COMMAND ${binary} --gtest_list_tests OUTPUT_VARIABLE listing
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    # Run everything, so that the failure shows in the test's output.
    add_test(${name} ${binary})
    set_tests_properties(${name} PROPERTIES ${properties})
    return()
  endif()
  set(timings "")
  if(EXISTS ${cost_data})
    file(READ ${cost_data} timings)
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    # Suite lines end in "." (a parameterised suite's may carry a comment); case lines are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite ${CMAKE_MATCH_1})
      list(APPEND suites ${suite})
      set(cases_${suite} 0)
    elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    add_test(${name}.${suite} ${binary} --gtest_filter=${suite}.*)
    set_tests_properties(${name}.${suite} PROPERTIES ${properties})
    # Until ctest has a suite's time from an earlier run (which a set cost would override), the
    # suites with more cases start first, so that a long suite does not start last and run alone.
    string(FIND "\n${timings}" "\n${name}.${suite} " timed)
    if(timed EQUAL -1)
      set_tests_properties(${name}.${suite} PROPERTIES COST ${cases_${suite}})
    endif()
  endforeach()
endfunction()
