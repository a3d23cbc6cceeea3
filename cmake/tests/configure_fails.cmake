# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -DARGUMENTS=a|b|...
#       -DEXPECTED=text|text|... [-DPYTHON=debian-without-pytest|other-without-pytest]
#       -P configure_fails.cmake
# Configures SOURCE_DIR with ARGUMENTS and passes when the configuration stops with an error whose
# message holds every EXPECTED text. PYTHON takes pytest away from Debian's interpreter (through
# PYTHONPATH) or hands the build another interpreter without it.
file(REMOVE_RECURSE ${WORK_DIR})
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
string(REPLACE "|" ";" expected "${EXPECTED}")

if(PYTHON)
  set(hidden ${WORK_DIR}/without_pytest)
  file(WRITE ${hidden}/pytest.py "raise ImportError('no pytest for this interpreter')\n")
  if(PYTHON STREQUAL "debian-without-pytest")
    set(ENV{PYTHONPATH} ${hidden})
    list(APPEND arguments -DPython3_EXECUTABLE=/usr/bin/python3)
  else()
    file(WRITE ${WORK_DIR}/bin/python3 "#!/bin/sh\nPYTHONPATH=${hidden} exec /usr/bin/python3 \"$@\"\n")
    file(CHMOD ${WORK_DIR}/bin/python3 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    list(APPEND arguments -DPython3_EXECUTABLE=${WORK_DIR}/bin/python3)
  endif()
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX} ${arguments}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the configuration succeeded:\n${output}")
endif()
# CMake wraps long messages: compare with the white space squeezed.
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
foreach(text IN LISTS expected)
  string(FIND "${flat}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the message lacks \"${text}\":\n${output}")
  endif()
endforeach()
