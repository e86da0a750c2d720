# Reads the resources back out of the built Windows programmer and checks them:
#   cmake -DWINDRES=<windres> -DEXE=<Q5Programmer.exe> -P CheckResources.cmake
execute_process(COMMAND ${WINDRES} -i ${EXE} -O rc
                OUTPUT_VARIABLE rc RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Cannot read the resources of ${EXE}: ${errors}")
endif()

set(expected
  # Dialog 129: size, styles, caption, font and its two controls.
  "129 DIALOGEX 0, 0, 174, 68"
  "STYLE 0x90c008c2"
  "EXSTYLE 0x8"
  "CAPTION \"Dialog\""
  "FONT 10, \"Microsoft Sans Serif\", 400, 0, 0"
  "\"MSCTLS_PROGRESS32\", 0x50800000, 7, 38, 160, 11"
  "LTEXT \"Static\", -1, 7, 15, 152, 13, 0x50020000"
  # String 103.
  "103, \"Q5 Programmer\""
  # Icon groups 108 and 109, one 32 x 32 picture each.
  "108 14 /* RT_GROUP_ICON */"
  "109 14 /* RT_GROUP_ICON */"
  "\"\\040\\040\\000\\000\", 1, 32,"
  # The manifest.
  "1 24 /* RT_MANIFEST */"
  "requestedExecutionLevel level=\"\"asInvoker\"\" uiAccess=\"\"false\"\"")
set(failed FALSE)
foreach(line IN LISTS expected)
  string(FIND "${rc}" "${line}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "Missing from the resources: ${line}")
    set(failed TRUE)
  endif()
endforeach()
# The progress dialog has no system menu (no close button): the style above
# carries no WS_SYSMENU, and exactly two controls.
string(REGEX MATCHALL "\n  (CONTROL|LTEXT)" controls "${rc}")
list(LENGTH controls count)
if(NOT count EQUAL 2)
  message(SEND_ERROR "Dialog 129 has ${count} controls, expected 2")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "Resource check failed:\n${rc}")
endif()
message(STATUS "Resources of ${EXE} are as expected")
