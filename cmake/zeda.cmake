# Build helpers shared by every subsystem: warnings, sanitizers, plug-ins and tests.

add_library(zeda_warnings INTERFACE)
target_compile_options(zeda_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wformat=2
  $<$<BOOL:${ZEDA_WERROR}>:-Werror>)

# Plug-ins are unloaded when their last manager goes; unique symbols would pin them in memory.
add_compile_options(-fno-gnu-unique)

if(ZEDA_SANITIZE)
  add_compile_options(-fsanitize=${ZEDA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZEDA_SANITIZE})
endif()

# zeda_add_plugin(<target> SOURCES ... [LIBRARIES ...] [EXPORTS ...] [TEST]): a device-manager
# plug-in, lib<target>.so in lib/zeda/plugins (a TEST plug-in goes to tests/plugins and is not
# installed). The shared location() code is compiled into each plug-in.
#
# A version script exports create_manager (and the EXPORTS names) alone: a library loaded with
# the plug-in that bound to any other of its symbols (an inline function, a typeinfo, a static of
# a template) would keep it mapped for good, since that library (libspdlog) is never unloaded.
function(zeda_add_plugin target)
  cmake_parse_arguments(ARG "TEST" "" "SOURCES;LIBRARIES;EXPORTS" ${ARGN})
  set(output_dir ${ZEDA_PLUGIN_DIR})
  if(ARG_TEST)
    set(output_dir ${CMAKE_BINARY_DIR}/tests/plugins)
  endif()
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE zeda_plugin_support zeda_warnings ${ARG_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${output_dir}
    BUILD_RPATH "$ORIGIN;$ORIGIN/../.."
    INSTALL_RPATH "$ORIGIN;$ORIGIN/../..")
  set(exported create_manager ${ARG_EXPORTS})
  list(JOIN exported "; " exported)
  set(version_script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  file(CONFIGURE OUTPUT ${version_script} CONTENT "{\n  global: ${exported};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--version-script=${version_script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  if(NOT ARG_TEST)
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zeda/plugins)
    set_property(GLOBAL APPEND PROPERTY ZEDA_PLUGINS ${target})
  endif()
endfunction()

# zeda_add_test(<name> SOURCES ... [LIBRARIES ...] [LABEL ...]): a GoogleTest program registered with ctest.
function(zeda_add_test name)
  if(NOT ZEDA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main zeda_warnings
                        ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # One label a program (discovered tests take a single property value): "plugin" for the
  # plug-ins' tests (ThreadSanitizer runs them), "unit" for the rest, unless given.
  set(label unit)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/managers/")
    set(label plugin)
  endif()
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
endfunction()
