# The platform library binds its references to its own data at link time, so a program
# that held a copy of any of it (a copy relocation) would see one object and the library
# another. Checks that no program of the build that loads the library copies its data, and
# that the library defines no writable object every module that uses it defines too (a
# static of an inline function or an inline variable of a header, which the loader would
# otherwise make one).
#   cmake -DBUILD_DIR=... -DPLATFORM=.../libTolvanePlatform.so -P PlatformDataNotCopied.cmake
cmake_minimum_required(VERSION 3.25)
function(fail)
  message(FATAL_ERROR ${ARGN})
endfunction()

# The lines readelf prints for the library with the given options.
function(readelfLines out)
  execute_process(COMMAND readelf -W ${ARGN} ${PLATFORM} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("readelf ${ARGN} ${PLATFORM} failed: ${rc}")
  endif()
  string(REGEX MATCHALL "[^\n]+" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

readelfLines(lines --dyn-syms)
# The library's own definitions: "Num: Value Size Type Bind Vis Ndx Name", Ndx not UND.
set(defined "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ [A-Z_]+ +[A-Z_]+ +[A-Z_]+ +([0-9]+) ([^ @]+)")
    list(APPEND defined "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT defined)
  fail("no symbols read from ${PLATFORM}")
endif()

# Its writable sections, by number ("[Nr] Name Type Address Off Size ES Flg Lk Inf Al").
readelfLines(sectionLines -S)
set(writable "")
foreach(line IN LISTS sectionLines)
  if(line MATCHES "^ *\\[ *([0-9]+)\\] +[^ ]+ +[A-Z_0-9]+ +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ +([A-Z]*) +[0-9]+ +[0-9]+ +[0-9]+$"
)
    set(number "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_2 MATCHES "W")
      list(APPEND writable "${number}")
    endif()
  endif()
endforeach()
if(NOT writable)
  fail("no writable section read from ${PLATFORM}")
endif()
foreach(line IN LISTS lines)
  if(line MATCHES "OBJECT +UNIQUE +[A-Z]+ +([0-9]+) ([^ @]+)")
    set(name "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 IN_LIST writable)
      fail("${PLATFORM} defines ${name}, a writable object of a header that every module "
           "using it holds")
    endif()
  endif()
endforeach()

file(GLOB programs ${BUILD_DIR}/bin/*)
set(checked 0)
foreach(p IN LISTS programs)
  execute_process(COMMAND readelf -W -d -r ${p} OUTPUT_VARIABLE relocations
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT relocations MATCHES "Shared library: \\[libTolvanePlatform\\.so\\]")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  string(REGEX MATCHALL "R_[A-Z0-9_]+_COPY +[0-9a-f]+ +[^ @\n]+" copies "${relocations}")
  foreach(c IN LISTS copies)
    string(REGEX REPLACE ".* " "" name "${c}")
    if(name IN_LIST defined)
      fail("${p} copies the platform library's ${name}")
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  fail("no program in ${BUILD_DIR}/bin loads the platform library")
endif()
