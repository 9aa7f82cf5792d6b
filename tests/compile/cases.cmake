# Compiles SOURCE with -DCASE=${CASE} (INCLUDES: include folders separated by "|"). Case 0 must
# compile; each other case must fail, and on the typed call, not on something else.
string(REPLACE "|" ";" includes "${INCLUDES}")
list(TRANSFORM includes PREPEND "-I")
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${includes} -DCASE=${CASE} ${SOURCE}
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(CASE EQUAL 0 AND NOT status EQUAL 0)
  message(FATAL_ERROR "The right calls do not compile:\n${errors}")
elseif(CASE GREATER 0 AND status EQUAL 0)
  message(FATAL_ERROR "Case ${CASE} compiles but must not")
elseif(CASE GREATER 0 AND NOT errors MATCHES "Curl::(setopt|getinfo|share_setopt)\\(|this_option_takes_another_type")
  message(FATAL_ERROR "Case ${CASE} fails for another reason:\n${errors}")
endif()
