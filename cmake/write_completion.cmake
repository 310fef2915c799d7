# Writes the completion script that PROGRAM prints for SHELL into OUTPUT, so
# the installed script is always the one the built program makes. In a
# cross build EMULATOR is the command that runs the program here (a list,
# empty in a native build).
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} completion ${SHELL}
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL} failed: ${result}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
