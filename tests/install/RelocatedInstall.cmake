# Installs the build into a scratch prefix, moves the prefix elsewhere and runs the default
# scenario from the moved copy, with the runner's default agent library: every program
# and library must find the project's libraries beside itself, none in the build tree.
#   cmake -DBUILD_DIR=... -DSCRATCH=... -P RelocatedInstall.cmake
function(fail)
  message(FATAL_ERROR ${ARGN})
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/installed
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  fail("cmake --install failed: ${rc}")
endif()
file(RENAME ${SCRATCH}/installed ${SCRATCH}/moved)
set(prefix ${SCRATCH}/moved)
file(REAL_PATH ${prefix} realPrefix)

foreach(f bin/tolvane-run lib/libTolvaneAgent.so.0 lib/libTolvanePlatform.so
          share/tolvane/scenarios/default.json share/tolvane/scenarios/switchover.json)
  if(NOT EXISTS ${prefix}/${f})
    fail("not installed: ${f}")
  endif()
endforeach()
if(NOT IS_SYMLINK ${prefix}/lib/libTolvaneAgent.so.0)
  fail("lib/libTolvaneAgent.so.0 is not the link to the versioned library")
endif()

file(GLOB libraries ${prefix}/lib/*.so*)
foreach(f ${prefix}/bin/tolvane-run ${libraries})
  execute_process(COMMAND readelf -d ${f} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("readelf -d ${f} failed: ${rc}")
  endif()
  if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN/\\.\\./lib\\]")
    fail("${f} has no RUNPATH $ORIGIN/../lib:\n${dynamic}")
  endif()
  string(FIND "${dynamic}" "${BUILD_DIR}" inBuild)
  if(NOT inBuild EQUAL -1)
    fail("${f} names the build tree:\n${dynamic}")
  endif()
  # Each of the project's libraries resolves to the moved copy.
  execute_process(COMMAND ldd ${f} OUTPUT_VARIABLE resolved RESULT_VARIABLE rc)
  string(REGEX MATCHALL "libTolvane[A-Za-z]*\\.so[.0-9]* => [^ ]*" found "${resolved}")
  foreach(line IN LISTS found)
    string(REGEX REPLACE ".* => " "" path "${line}")
    file(REAL_PATH "${path}" path)
    get_filename_component(dir "${path}" DIRECTORY)
    if(NOT dir STREQUAL "${realPrefix}/lib")
      fail("${f}: ${line}, not from ${prefix}/lib:\n${resolved}")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND ${prefix}/bin/tolvane-run --version
  OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^tolvane-run ${VERSION}( \\(commit [0-9a-f]+[^)]*\\))?\n$")
  fail("tolvane-run --version: status ${rc}, \"${version}\"")
endif()

execute_process(COMMAND ${prefix}/bin/tolvane-run --virtual 30 --quiet --check
                        ${prefix}/share/tolvane/scenarios/default.json
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("the relocated tolvane-run on the default scenario: status ${rc}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
