# Compiles SOURCE with -DCASE=0 .. CASES (INCLUDES: include folders separated by "|"). Case 0
# must compile; each other case must fail, and on the typed call, not on something else.
string(REPLACE "|" ";" includes "${INCLUDES}")
list(TRANSFORM includes PREPEND "-I")
foreach(case RANGE ${CASES})
  execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${includes} -DCASE=${case} ${SOURCE}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(case EQUAL 0 AND NOT status EQUAL 0)
    message(FATAL_ERROR "The right calls do not compile:\n${errors}")
  elseif(case GREATER 0 AND status EQUAL 0)
    message(FATAL_ERROR "Case ${case} compiles but must not")
  elseif(case GREATER 0 AND NOT errors MATCHES "Curl::(setopt|getinfo|share_setopt)\\(|this_option_takes_another_type")
    message(FATAL_ERROR "Case ${case} fails for another reason:\n${errors}")
  endif()
endforeach()
