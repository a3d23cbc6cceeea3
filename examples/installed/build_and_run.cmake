# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -P build_and_run.cmake
# Installs BUILD_DIR into WORK_DIR/prefix, builds the outside host against it and runs it over the
# installed Thunderbolt plug-in.
foreach(variable BUILD_DIR WORK_DIR CXX)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGV}")
    message(FATAL_ERROR "${command} failed (${result}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# Only the prefix is searched: the source and build trees stay out of sight.
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR}/build -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

file(GLOB plugin ${prefix}/lib*/zeda/plugins/libzolt_device_manager.so)
if(NOT plugin)
  message(FATAL_ERROR "no Thunderbolt plug-in under ${prefix}")
endif()
run(${WORK_DIR}/build/list_devices ${plugin})
message("${output}")
foreach(expected "plug-in: ${plugin}\n" "info: {" "devices: \\[")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "the host's output lacks \"${expected}\"")
  endif()
endforeach()
