# What the build needs from the machine, each found at configure time: a missing piece stops the
# configuration with its name and the command that installs it (scripts/setup installs them all).

# Stops with `what` and the Debian packages that provide it.
function(zeda_missing what packages)
  message(FATAL_ERROR
    "${what} is missing. Install it with:\n"
    "  apt-get install ${packages}\n"
    "(./scripts/setup installs everything the build, the tests and the demo need.)")
endfunction()

# zeda_require_package(<name> "<Debian packages>" [find_package arguments]): find_package that
# names the packages to install when it fails. A macro, so that the results stay in scope.
macro(zeda_require_package name packages)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    string(REPLACE ";" " " zeda_wanted "${name} ${ARGN}")
    zeda_missing("The CMake package ${zeda_wanted}" "${packages}")
  endif()
endmacro()

# zeda_require_header(<header> "<Debian packages>"): a header-only library found by its header.
function(zeda_require_header header packages)
  string(MAKE_C_IDENTIFIER "ZEDA_HEADER_${header}" variable)
  find_path(${variable} ${header})
  if(NOT ${variable})
    zeda_missing("The header ${header}" "${packages}")
  endif()
endfunction()

# zeda_require_python_module(<module> "<Debian packages>"): a module that Python3_EXECUTABLE must
# import. Debian's packages serve only /usr/bin/python3, so another interpreter is named as such.
function(zeda_require_python_module module packages)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import ${module}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    return()
  endif()
  set(what "The Python module ${module}, for the interpreter ${Python3_EXECUTABLE},")
  if(NOT Python3_EXECUTABLE STREQUAL "/usr/bin/python3")
    message(FATAL_ERROR
      "${what} is missing. Configure with Debian's interpreter, as the presets do:\n"
      "  cmake -DPython3_EXECUTABLE=/usr/bin/python3 ...   (or cmake --preset default)\n"
      "and install the module for it with:\n"
      "  apt-get install ${packages}\n"
      "or install ${module} into ${Python3_EXECUTABLE}.")
  endif()
  zeda_missing("${what}" "${packages}")
endfunction()
