# Run by ctest (through TEST_INCLUDE_FILES): adds one test per GoogleTest suite of a binary.

function(mira_add_suite_tests name binary)
  set(properties ENVIRONMENT "MIRA_DEVICE_TYPE=all" TIMEOUT 3600)
  execute_process(COMMAND ${binary} --gtest_list_tests OUTPUT_VARIABLE listing
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    # Run everything, so that the failure shows in the test's output.
    add_test(${name} ${binary})
    set_tests_properties(${name} PROPERTIES ${properties})
    return()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suite lines end in "." (a parameterised suite's may carry a comment); case lines are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite ${CMAKE_MATCH_1})
      add_test(${name}.${suite} ${binary} --gtest_filter=${suite}.*)
      set_tests_properties(${name}.${suite} PROPERTIES ${properties})
    endif()
  endforeach()
endfunction()
